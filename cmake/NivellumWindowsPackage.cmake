# Windows packages: the zip and the installer (target windows_packages).
add_custom_target(windows_packages)
