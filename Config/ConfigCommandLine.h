// The checks and the error exit of the command line (ConfigManager::ParseCommandLine).
#pragma once

#include <string>

// The usage text, four lines each ended by a line feed.
extern const char* const KIV_COMMAND_LINE_USAGE;

// With a message: logs "Command line error: <message>" and prints the message; then prints
// the usage and ends the process with exit code -1.
[[noreturn]] void CommandLineError(const char* message);

// Removes leading and trailing white space (isspace) in place.
void TrimWhitespace(std::string& text);
bool IsValidComputerNameChar(char c);
// Only a-z, 0-9 and ".".
bool CheckScreenNameChars(const std::string& name);

// Each answers true, or false with the text that tells the user what is wrong.
// Screen names: trimmed, 2..32 bytes of a-z, 0-9 and ".".
bool CheckScreenName(const std::string& name, std::string& errorText);
// 6..32 bytes.
bool CheckPassword(const std::string& password, std::string& errorText);
// Computer names (locations): 3..32 bytes without space, '"', '&', ''', '/', ':', '<', '>', '@'.
bool CheckComputerName(const std::string& name, std::string& errorText);
