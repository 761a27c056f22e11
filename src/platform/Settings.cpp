/*
 * Keeps a settings file in memory as ordered sections of key=value entries, which the TIniFile
 * constructor reads once. Lookups go through Find. Store and DeleteKey change the in-memory copy,
 * then Flush rewrites the whole file through a ".tmp" sibling and a rename. Section and key names
 * match without regard to case, through SameName. The free functions name the settings folder and
 * file, and create the folder chain.
 */
#include "platform/Settings.h"

#include <QStandardPaths>
#include <QString>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <system_error>

namespace velmora {

namespace {

// A line of only blanks gives the empty string; "  a b \r" gives "a b".
std::string Trim(const std::string& s) {
  const auto b = s.find_first_not_of(" \t\r\n");
  if (b == std::string::npos) return {};
  const auto e = s.find_last_not_of(" \t\r\n");
  return s.substr(b, e - b + 1);
}

bool SameName(const std::string& a, const std::string& b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    // The cast keeps negative char values away from std::tolower; the four-iterator std::equal
    // makes names of different length unequal.
    return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
  });
}

}  // namespace

TIniFile::TIniFile(std::string fileName) : fFileName(std::move(fileName)) {
  // A missing or unreadable file leaves the stream failed, so the loop never runs and the object
  // starts with no sections.
  std::ifstream in(fFileName);
  std::string line;
  while (std::getline(in, line)) {
    const std::string t = Trim(line);
    if (t.empty() || t[0] == ';') continue;
    // "[ Main ]" gives the section "Main"; a header needs at least its two brackets.
    if (t.front() == '[' && t.back() == ']') {
      fSections.push_back({Trim(t.substr(1, t.size() - 2)), {}});
      continue;
    }
    const auto eq = t.find('=');
    // Lines without '=' or before the first header are dropped. The split is at the first '=', so
    // "a=b=c" gives key "a" and value "b=c".
    if (eq == std::string::npos || fSections.empty()) continue;
    fSections.back().entries.push_back({Trim(t.substr(0, eq)), Trim(t.substr(eq + 1))});
  }
}

const TIniFile::Entry* TIniFile::Find(const std::string& section, const std::string& key) const {
  for (const Section& s : fSections) {
    // Every section with a matching name is searched, in file order, so duplicates from the file
    // are covered; the first matching key wins.
    if (!SameName(s.name, section)) continue;
    for (const Entry& e : s.entries)
      if (SameName(e.key, key)) return &e;
  }
  return nullptr;
}

int TIniFile::ReadInteger(const std::string& section, const std::string& key,
                          int defaultValue) const {
  const Entry* e = Find(section, key);
  if (!e || e->value.empty()) return defaultValue;
  const char* first = e->value.data();
  const char* last = first + e->value.size();
  // std::from_chars rejects a leading '+', so one is skipped. "+12" gives 12, while "12x"
  // (unparsed tail), "+" alone and a value beyond the int range give defaultValue.
  if (*first == '+') ++first;
  int value = 0;
  const auto [end, ec] = std::from_chars(first, last, value);
  if (ec != std::errc() || end != last) return defaultValue;
  return value;
}

void TIniFile::WriteInteger(const std::string& section, const std::string& key, int value) {
  Store(section, key, std::to_string(value));
}

std::string TIniFile::ReadString(const std::string& section, const std::string& key,
                                 const std::string& defaultValue) const {
  const Entry* e = Find(section, key);
  return e ? e->value : defaultValue;
}

void TIniFile::WriteString(const std::string& section, const std::string& key,
                           const std::string& value) {
  // Reading back trims blanks and splits at line ends, so such a value would come back changed; it
  // is refused rather than stored.
  if (value.find_first_of("\r\n") != std::string::npos || Trim(value) != value)
    throw std::invalid_argument("A settings value cannot hold a line break or surrounding blanks.");
  Store(section, key, value);
}

void TIniFile::DeleteKey(const std::string& section, const std::string& key) {
  for (Section& s : fSections) {
    if (!SameName(s.name, section)) continue;
    const auto gone = std::remove_if(s.entries.begin(), s.entries.end(),
                                     [&](const Entry& e) { return SameName(e.key, key); });
    // When the key is absent from this section, later sections of the same name are tried; nothing
    // is written if none of them had it.
    if (gone == s.entries.end()) continue;
    s.entries.erase(gone, s.entries.end());
    Flush();
    return;
  }
}

void TIniFile::Store(const std::string& section, const std::string& key, const std::string& value) {
  auto sec = std::find_if(fSections.begin(), fSections.end(),
                          [&](const Section& s) { return SameName(s.name, section); });
  if (sec == fSections.end()) {
    // A new section keeps the name as passed, case included.
    fSections.push_back({section, {}});
    sec = std::prev(fSections.end());
  }
  auto entry = std::find_if(sec->entries.begin(), sec->entries.end(),
                            [&](const Entry& e) { return SameName(e.key, key); });
  if (entry == sec->entries.end())
    sec->entries.push_back({key, value});
  else
    entry->value = value;
  // Memory changes before the write, so when Flush throws, the object already holds the new value
  // while the file keeps the old one.
  Flush();
}

void TIniFile::Flush() const {
  std::ostringstream text;
  for (const Section& s : fSections) {
    text << '[' << s.name << "]\n";
    for (const Entry& e : s.entries) text << e.key << '=' << e.value << '\n';
  }
  // Write beside the file and rename over it, so a failed write never
  // leaves a truncated settings file behind.
  const std::string tmp = fFileName + ".tmp";
  const auto fail = [&] { throw std::runtime_error("Unable to write to " + fFileName); };
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    if (!out) fail();
    out << text.str();
    out.flush();
    // Checking after the flush catches buffered data that failed to reach the file.
    if (!out) {
      out.close();
      std::remove(tmp.c_str());
      fail();
    }
  }
  std::error_code ec;
  // std::filesystem::rename replaces an existing target.
  std::filesystem::rename(tmp, fFileName, ec);
  if (ec) {
    std::remove(tmp.c_str());
    fail();
  }
}

void CreateFolderPath(const std::string& pathIn) {
  if (pathIn.empty()) return;
  std::string path = pathIn;
  if (path.back() == '/') path.pop_back();
  std::error_code ec;
  // With the error code, a failing check does not throw; the path then goes on to the creation
  // attempt.
  if (!path.empty() && std::filesystem::is_directory(path, ec)) return;
  // The scan never looks at the first two characters, so a root is never
  // split; without a separator the parent is the first character alone.
  size_t i = path.size();  // 1-based position under the scan
  while (i > 2 && path[i - 1] != '/') --i;
  // For "/a/b" the scan stops at the second '/', giving the parent "/a". For "/a" it stops at i =
  // 2 and the parent is "/", which shrinks to empty and ends the recursion. So "/a" is created,
  // then "/a/b".
  const std::string parent = path.substr(0, i == 0 ? 0 : i - 1);
  CreateFolderPath(parent);
  // With the error code nothing is reported, and an existing folder is not an error.
  if (!path.empty()) std::filesystem::create_directory(path, ec);
}

std::string SettingsFolder() {
  const QString base = QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation);
  if (base.isEmpty()) return {};
  return base.toStdString() + "/Orbenly";
}

std::string SettingsFileName(const std::string& folder) { return folder + "/VelmoraDemo.ini"; }

}  // namespace velmora
