// The settings file: a small initialisation file of sections and integer
// keys, and the folder it lives in.
//
// TIniFile reads the whole file when constructed and writes it back after
// every WriteInteger, so each write either lands completely or throws
// std::runtime_error("Unable to write to <path>") and leaves the old file.
#pragma once

#include <string>
#include <vector>

namespace velmora {

class TIniFile {
public:
  explicit TIniFile(std::string fileName);

  const std::string& FileName() const { return fFileName; }

  // Missing file, section or key, or a value that is not a whole decimal
  // integer, gives `defaultValue`. Section and key names ignore case.
  int ReadInteger(const std::string& section, const std::string& key, int defaultValue) const;
  void WriteInteger(const std::string& section, const std::string& key, int value);
  // Text values, trimmed of surrounding blanks; missing gives `defaultValue`.
  std::string ReadString(const std::string& section, const std::string& key,
                         const std::string& defaultValue) const;
  // Refuses (std::invalid_argument) a value the file could not give back
  // as written: one with a line break or surrounding blanks.
  void WriteString(const std::string& section, const std::string& key, const std::string& value);
  // Removes a key; nothing when it is not there.
  void DeleteKey(const std::string& section, const std::string& key);

private:
  struct Entry {
    std::string key, value;
  };
  struct Section {
    std::string name;
    std::vector<Entry> entries;
  };
  const Entry* Find(const std::string& section, const std::string& key) const;
  void Store(const std::string& section, const std::string& key, const std::string& value);
  void Flush() const;

  std::string fFileName;
  std::vector<Section> fSections;
};

// Creates `path` and every missing parent folder, top first. A trailing '/'
// is ignored; an existing folder is left alone; failures are not reported
// (opening the settings file afterwards reports them).
void CreateFolderPath(const std::string& path);

// The user's local application-data folder followed by "/Orbenly"; empty
// when the platform has no such folder.
std::string SettingsFolder();
// SettingsFolder() + "/VelmoraDemo.ini".
std::string SettingsFileName(const std::string& folder);

}  // namespace velmora
