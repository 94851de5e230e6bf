; 安装程序页面和消息的简体中文文本。
LangString WelcomeText ${LANG_SIMPCHINESE} "此向导将在这台计算机上安装 QUARVIS J2534 直通（pass-thru）驱动：供 64 位和 32 位 J2534 应用程序使用的库、配置程序 QVJ2534Config 以及命令行客户端 j2534。$\r$\n$\r$\n安装后，J2534 应用程序会在接口列表中显示“${REG_NAME}”。$\r$\n$\r$\n$_CLICK"
LangString ShortcutName ${LANG_SIMPCHINESE} "QVJ2534 配置"
LangString FilesInUse ${LANG_SIMPCHINESE} "以下文件正被运行中的程序使用，因此未作任何更改：$\r$\n$InUse$\r$\n$\r$\n请关闭使用 J2534 驱动的程序（例如诊断软件或 QVJ2534Config），然后重新运行安装程序。"
LangString UnFilesInUse ${LANG_SIMPCHINESE} "以下文件正被运行中的程序使用，因此未删除任何内容：$\r$\n$InUse$\r$\n$\r$\n请关闭使用 J2534 驱动的程序（例如诊断软件或 QVJ2534Config），然后重新运行卸载程序。"
