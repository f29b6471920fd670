// Where the user left each top-level window, kept in the "Windows" section of the settings.
#pragma once

#include <string>

// The text saved for the window of that name; empty when none was saved.
std::string LoadWindowPlacement(const char* window);
void SaveWindowPlacement(const char* window, const std::string& placement);
