// ---- Settings: account, diagnostics and the uninstall dialog -----------------------------------
