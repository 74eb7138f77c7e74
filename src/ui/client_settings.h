// The client's settings file: a sectioned key/value text file ("client.cfg" in the per-user
// data folder), holding only what the login screen remembers (the user name and the last
// server). Every write loads the file, sets one key and saves the whole, so the other keys
// survive; a missing or damaged file reads as empty, and a failed save is ignored.
//
//   [login]
//   username = "ayşe"
//   last_server = "wss://203.0.113.5:8080"
//
// Values are quoted with \" \\ \n escapes; lines that are not a section header or a
// key = "value" pair, or are not UTF-8, are skipped; a leading byte-order mark is ignored.
#pragma once

#include <filesystem>
#include <map>
#include <string>

namespace talvor {

class ClientSettings {
public:
    static constexpr const char* FILE_NAME = "client.cfg";
    static constexpr const char* SECTION_LOGIN = "login";
    static constexpr const char* KEY_USERNAME = "username";
    static constexpr const char* KEY_LAST_SERVER = "last_server";

    // "client.cfg" in the per-user data folder.
    static std::filesystem::path default_path();

    explicit ClientSettings(std::filesystem::path path = default_path());

    // The stored value, "" when the file, the section or the key is missing.
    std::string get(const std::string& section, const std::string& key) const;
    // Loads the file, sets the one key, saves the whole; false when the save failed.
    bool set(const std::string& section, const std::string& key, const std::string& value) const;

    const std::filesystem::path& path() const { return _path; }

    using Sections = std::map<std::string, std::map<std::string, std::string>>;
    static Sections parse(const std::string& text);
    static std::string format(const Sections& sections);

private:
    Sections _load() const;

    std::filesystem::path _path;
};

}  // namespace talvor
