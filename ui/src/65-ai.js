// ---- Settings: the AI agent and provider -------------------------------------------------------
