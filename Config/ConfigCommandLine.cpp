// Options of the command line, described once in a table and walked by one engine. Every
// value is stored at once, so what an earlier run stored still completes the identity.
#include "Config/ConfigCommandLine.h"

#include <arpa/inet.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "Config/ConfigLog.h"
#include "Config/ConfigManager.h"
#include "Shared/KivBase/KivTrace.h"
#include "Shared/KivEncoding/KivUnicodeConvert.h"

const char* const KIV_COMMAND_LINE_USAGE =
    " -n <screen name> -l <location> [-p <password>]\n"
    "\t[-s <shared music folders separated by colon>]\n"
    "\t[-o <shared photo folders separated by colon>]\n"
    "\t[-i <local interface IP>] [-a <ARP address>]\n";

// With a null message only the usage is printed, which is how "-h" ends up here, so asking for
// help also exits with -1. Callers rely on the call not returning: the code after it assumes the
// check has passed.
void CommandLineError(const char* message) {
  if (message != nullptr) {
    KIV_ERROR("Command line error: %s", ConfigEscapeForLog(message, std::strlen(message)).c_str());
    std::printf("Command line error: %s", message);
  }
  std::printf("\nUsage: %s\n%s\n", KIV_COMMAND_LINE_USAGE, "");
  std::fflush(stdout);
  std::exit(-1);
}

void TrimWhitespace(std::string& text) {
  // The cast matters for bytes from 0x80 up: where char is signed they would reach isspace as
  // negative numbers, for which it is undefined.
  auto isSpace = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
  // The end is found first and then bounds the search for the start, so text of blanks only stops
  // at 0 and 0 and becomes empty. " ab " gives end 3 and start 1, hence two characters from
  // position 1.
  size_t end = text.size();
  while (end > 0 && isSpace(text[end - 1])) --end;
  size_t start = 0;
  while (start < end && isSpace(text[start])) ++start;
  text = text.substr(start, end - start);
}

// strchr also finds the terminator of the set when it is asked for '\0', so without the second
// test a NUL would count as forbidden.
bool IsValidComputerNameChar(char c) { return std::strchr(" \"&'/:<>@", c) == nullptr || c == '\0'; }

bool CheckScreenNameChars(const std::string& name) {
  for (char c : name) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.')) return false;
  }
  return true;
}

// The checks run on a trimmed copy and leave the caller's string as it was, so whoever stores the
// name has to trim it too. "  bob " passes with 3 bytes.
bool CheckScreenName(const std::string& name, std::string& errorText) {
  std::string trimmed = name;
  TrimWhitespace(trimmed);
  if (trimmed.size() < 2 || trimmed.size() > 32) {
    errorText = "Your screen name must be between 2 and 32 characters";
    return false;
  }
  if (!CheckScreenNameChars(trimmed)) {
    errorText = "Only letters, digits and '.' are allowed in screen names";
    return false;
  }
  return true;
}

// Nothing is trimmed here: blanks belong to the password and count towards its length.
bool CheckPassword(const std::string& password, std::string& errorText) {
  if (password.size() < 6 || password.size() > 32) {
    errorText = "Passwords must be between 6 and 32 characters";
    return false;
  }
  return true;
}

// Unlike a screen name the text is not trimmed, so a space at either end is refused by the
// character loop. The length is counted in bytes, not in letters.
bool CheckComputerName(const std::string& name, std::string& errorText) {
  if (name.size() < 3 || name.size() > 32) {
    errorText = "Your computer name must be between 3 and 32 characters";
    return false;
  }
  for (char c : name) {
    if (!IsValidComputerNameChar(c)) {
      errorText = "space double-quotes & ' / : < > and @ are not allowed in computer names";
      return false;
    }
  }
  return true;
}

namespace {

// Overwrites a secret in memory (also through a pointer the compiler cannot see used).
void Wipe(char* bytes, size_t length) {
  if (bytes != nullptr) explicit_bzero(bytes, length);
}

void Wipe(std::string& text) {
  // The bytes have to be overwritten before clear(), which only resets the length and would leave
  // them in the buffer.
  Wipe(text.data(), text.size());
  text.clear();
}

// A folder list: every field between ":" is one path. An empty field ("/a::/b", a trailing
// ":") would share an empty path: it is skipped with a warning.
std::vector<KivFilePath> SplitFolders(const char* option, const char* value) {
  std::vector<KivFilePath> folders;
  size_t empty = 0;
  // The loop ends after the field that no colon follows, so a trailing ":" still yields one last,
  // empty field. "/a::/b" gives "/a" and "/b" with one field skipped; an empty value gives no
  // folder and one skipped field.
  for (const char* start = value;;) {
    const char* colon = std::strchr(start, ':');
    size_t length = colon != nullptr ? static_cast<size_t>(colon - start) : std::strlen(start);
    if (length == 0) {
      ++empty;
    } else {
      folders.emplace_back(KivUtf8String(std::string(start, length)));
    }
    if (colon == nullptr) break;
    start = colon + 1;
  }
  if (empty != 0) {
    KIV_WARNING("Command line: %zu empty folder name(s) in the %s list skipped", empty, option);
    std::fprintf(stderr, "Warning: %zu empty folder name(s) in the %s list skipped (folders are separated by a single ':')\n",
                 empty, option);
  }
  return folders;
}

}  // namespace

// The walk over the arguments, with the friend access the options need.
class ConfigCommandLine {
 public:
  ConfigCommandLine(ConfigManager& config, bool ignoreUnexpected)
      : _config(config), _ignoreUnexpected(ignoreUnexpected) {}

  // Each option takes effect as it is met, so an error further on ends the process after the
  // earlier options have already been applied. What a complete identity needs is checked only once
  // all the arguments are read.
  void Parse(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
      if (argv[i] == nullptr) continue;
      const Option* option = Find(argv[i]);
      if (option == nullptr) {
        // When unexpected arguments are ignored, only this one is passed over. A value following
        // an unknown option is then looked up as an argument of its own.
        if (!_ignoreUnexpected) CommandLineError(("Unexpected argument: " + std::string(argv[i])).c_str());
        continue;
      }
      char* value = nullptr;
      if (option->missingValueMessage != nullptr) {
        // CommandLineError does not return, so the next argument exists when it is read below. It
        // is taken whatever it looks like: in "-n -p secret" the screen name is "-p", which the
        // name check then refuses.
        if (i + 1 >= argc || argv[i + 1] == nullptr) CommandLineError(option->missingValueMessage);
        value = argv[++i];
      }
      (this->*option->apply)(value);
    }
    CompleteIdentity();
  }

  // Runs before the preferences store is opened, so a leading "-v" or "-h" answers without
  // touching it. The walk stops at the first argument that is unknown, takes a value or has an
  // effect to store: "-netdiag -v" prints the version here, while "-n bob -v" is left to Parse.
  void RunLeadingExitOptions(int argc, char** argv) {
    for (int i = 1; i < argc && argv[i] != nullptr; ++i) {
      const Option* option = Find(argv[i]);
      if (option == nullptr || option->missingValueMessage != nullptr) return;
      if (option->apply == &ConfigCommandLine::Help || option->apply == &ConfigCommandLine::Version) {
        (this->*option->apply)(nullptr);
      } else if (option->apply != &ConfigCommandLine::Accept) {
        return;
      }
    }
  }

 private:
  // One row of the table. The message doubles as the mark that the option takes a value; without
  // it the handler is called with null.
  struct Option {
    const char* text;
    // Null for an option without a value.
    const char* missingValueMessage;
    void (ConfigCommandLine::*apply)(char* value);
  };

  // The whole argument must match, case included, so "-n" and "-netdiag" cannot be confused and a
  // value joined to its option, as in "-nbob", is not recognised. The pointer leads into a static
  // table and stays valid.
  static const Option* Find(const char* argument) {
    static const Option kOptions[] = {
        {"-f", "Missing Config File Name", &ConfigCommandLine::ConfigFile},
        {"-v", nullptr, &ConfigCommandLine::Version},
        {"-h", nullptr, &ConfigCommandLine::Help},
        {"-w", nullptr, &ConfigCommandLine::WriteConfigXml},
        {"-netdiag", nullptr, &ConfigCommandLine::Accept},
        {"-musicfolders", nullptr, &ConfigCommandLine::Accept},
        {"-n", "Missing Screen Name", &ConfigCommandLine::ScreenName},
        {"-p", "Missing Password", &ConfigCommandLine::Password},
        {"-l", "Missing Location", &ConfigCommandLine::Location},
        {"-i", "Missing Local Interface IP", &ConfigCommandLine::LocalAddress},
        {"-a", "Missing Local MAC Address", &ConfigCommandLine::ArpAddress},
        {"-s", "Need to specify Music folder(s) with -s option", &ConfigCommandLine::MusicFolders},
        {"-o", "Need to specify Photo folder(s) with -o option", &ConfigCommandLine::PhotoFolders},
    };
    for (const Option& option : kOptions) {
      if (std::strcmp(argument, option.text) == 0) return &option;
    }
    return nullptr;
  }

  // Returns only when the check passes, so a handler may store its value right after it.
  static void Check(bool (*check)(const std::string&, std::string&), const std::string& value) {
    std::string errorText;
    if (!check(value, errorText)) CommandLineError(errorText.c_str());
  }

  // Replaces the default path that RunInitialize sets just before the parse; LoadConfigXml reads
  // the result afterwards.
  void ConfigFile(char* value) { _config._configXmlPath = KivFilePath(KivUtf8String(value)); }
  void Version(char*) {
    std::printf("\nVersion: %d (config module built %s %s)\n\n", _config.GetBuildNumber(), __DATE__,
                __TIME__);
    std::fflush(stdout);
    std::exit(0);
  }
  void Help(char*) { CommandLineError(nullptr); }
  // Only leaves a mark: LoadConfigXml, which runs after the parse, writes the file and ends the
  // process.
  void WriteConfigXml(char*) { _config._writeConfigXml = true; }
  void Accept(char*) {}

  void ScreenName(char* value) {
    std::string name = value;
    Check(CheckScreenName, name);
    TrimWhitespace(name);  // the checked form is the one stored
    _config.SetAccountName(KivUtf8String(name));
    _accountGiven = true;
  }

  // The argument's bytes are overwritten as soon as they are copied, so that the password
  // does not stay readable by every local user in the process's command line.
  void Password(char* value) {
    std::string password = value;
    // The copy above must come first. After this the argument is an empty string, so a second
    // parse of the same argv would refuse "-p" for its length.
    Wipe(value, std::strlen(value));
    Check(CheckPassword, password);
    StorePassword(password);
    _accountGiven = true;
  }

  void Location(char* value) {
    Check(CheckComputerName, value);
    _config.SetPeerLocation(KivUtf8String(value));
  }

  void LocalAddress(char* value) {
    // Not a dotted address: inet_addr's all-ones answer is stored, as the option always did.
    _config.SetLocalAddress(static_cast<int32_t>(inet_addr(value)));
  }

  void ArpAddress(char* value) { _config.SetArpAddress(KivUtf8String(value)); }

  void MusicFolders(char* value) {
    _config.SetFilesSharing(0);
    _config.SetPlaylistsSharing(false);
    _config.SetNewSharedFolders(SplitFolders("-s", value));
  }

  void PhotoFolders(char* value) {
    _config.SetPhotoFilesSharing(0);
    _config.SetNewPhotoSharedFolders(SplitFolders("-o", value));
  }

  // Only as a secret, and never through the validating string constructor, whose error
  // line would show the bytes: a password that is no UTF-8 text is stored empty.
  void StorePassword(std::string& password) {
    KivUtf8String text;
    if (IsValidUtf8(password.data(), static_cast<int32_t>(password.size()))) {
      text.Assign(password.data(), static_cast<int32_t>(password.size()));
    } else {
      KIV_WARNING("The password is not valid UTF-8 text: it is not stored");
    }
    _config.SetAccountSettings(text);
    Wipe(password);
  }

  void CompleteIdentity() {
    KivUtf8String name, location, password;
    // Automatic logon is switched on only if this run gave "-n" or "-p" and both halves are now
    // present, where the other half may come from an earlier run. The test precedes the prompt, so
    // a password typed there does not switch it on.
    if (_accountGiven && _config.GetAccountName(name) && _config.GetAccountSettings(password)) {
      _config.SetAccountAutologon(1);
    }
    if (!_config.GetAccountName(name)) CommandLineError("Missing Screen Name");
    if (!_config.GetPeerLocation(location)) CommandLineError("Missing Location");
    // The password comes last, so nobody is asked for it when the name or the location is missing
    // anyway.
    if (!_config.GetAccountSettings(password)) AskPassword();
    // Only -1 is replaced; another value from an earlier run stays.
    if (_config.GetFilesSharing() == -1) _config.SetFilesSharing(0);
  }

  void AskPassword() {
    char* answer = getpass("Enter Pasword:");
    if (answer == nullptr || *answer == '\0') CommandLineError("Missing Password");
    std::string password = answer;
    // getpass answers with a static buffer that would otherwise keep the password after the copy.
    Wipe(answer, std::strlen(answer));
    std::string errorText;
    if (!CheckPassword(password, errorText)) {
      // CommandLineError ends the process through exit, which runs no destructors of locals, so
      // the wipe has to happen before it.
      Wipe(password);
      CommandLineError(errorText.c_str());
    }
    StorePassword(password);
  }

  ConfigManager& _config;
  bool _ignoreUnexpected;
  bool _accountGiven = false;
};

void ConfigManager::RunLeadingExitOptions(int argc, char** argv) {
  if (argv != nullptr) ConfigCommandLine(*this, true).RunLeadingExitOptions(argc, argv);
}

// The answer is true in each case, since a bad command line ends the process inside Parse. A null
// argv also skips the check for a complete identity.
bool ConfigManager::ParseCommandLine(int argc, char** argv, bool ignoreUnexpected) {
  if (argv == nullptr) return true;
  ConfigCommandLine(*this, ignoreUnexpected).Parse(argc, argv);
  return true;
}
