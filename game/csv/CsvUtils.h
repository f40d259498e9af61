// Native string and file helpers kept beside the table code (not reachable from scripts).
#pragma once
#include <list>
#include <string>

// The engine's Java helper class, on which checkReInstall lives.
extern const char kEngineHelperClass[];

int checkReinstall();
bool isDirector(const char* path);
// Removes a directory tree without following symbolic links; 0 on success, -1 when the
// directory itself cannot be removed, 0 (and nothing changed) when path is not a directory.
int deleteDirector(const char* path);
std::string getDeviceId();
std::string floatToString(float x);
std::string intToString(int n);
std::string stringReplace(std::string& text, const char* from, const char* to);
std::list<std::string> splitStringWith(const char* text, char separator);
