// The per-user configuration folder: where a program keeps its identity
// (key.pem, cert.pem) and, for the desktop application, its settings and
// data files. It holds a private key, so it is made readable by its owner
// only.
#pragma once

#include <string>

namespace remote {

// The per-user configuration folder for name (the programs use
// "qev-connect"): $XDG_CONFIG_HOME/name when that variable holds an
// absolute path, else HOME's ".config/name" (HOME from the environment,
// else the user's account entry), else "./name" relative to the working
// folder.
std::string default_config_dir(const std::string& name);

// Makes every missing level of path from the top, each new one with mode
// 0700; levels that exist keep their mode and are not checked. False with
// errno set and failed_level naming the level that could not be made.
bool make_missing_levels(const std::string& path, std::string& failed_level);

// Makes the folder and every missing parent, each new level with mode 0700;
// folders that already exist keep their mode, except the configuration
// folder itself, which is made 0700 when others may use it. False with a
// short English text when it cannot be made, the path is taken by something
// that is not a folder, or the folder belongs to another user.
bool make_config_dir(const std::string& path, std::string& error);

// The checks of make_config_dir on a folder that may not exist yet: true
// when it is missing (nothing in it can be read), or is a folder of this
// user, which is made 0700 when others may use it. Run before anything in
// the folder is read.
bool check_config_dir(const std::string& path, std::string& error);

}  // namespace remote
