; English texts of the installer pages and messages.
LangString WelcomeText ${LANG_ENGLISH} "This wizard installs the QUARVIS J2534 pass-thru provider on this computer: the libraries for 64-bit and 32-bit J2534 applications, the configuration program QVJ2534Config and the command-line client j2534.$\r$\n$\r$\nAfterwards J2534 applications list $\"${REG_NAME}$\" among their interfaces.$\r$\n$\r$\n$_CLICK"
LangString ShortcutName ${LANG_ENGLISH} "QVJ2534 Configuration"
LangString FilesInUse ${LANG_ENGLISH} "These files are in use by a running program, so nothing was changed:$\r$\n$InUse$\r$\n$\r$\nClose the programs that use the J2534 provider (for example a diagnostic application or QVJ2534Config) and run the setup again."
LangString UnFilesInUse ${LANG_ENGLISH} "These files are in use by a running program, so nothing was removed:$\r$\n$InUse$\r$\n$\r$\nClose the programs that use the J2534 provider (for example a diagnostic application or QVJ2534Config) and run the uninstaller again."
