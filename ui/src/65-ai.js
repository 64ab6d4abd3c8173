// ---- Settings: the AI agent and provider -------------------------------------------------------

// Offered whenever the agent gives no list of its own (also while neither the agent nor its
// command line answers). The key pages are exactly the ones the tray opens.
const DEFAULT_AI_PROVIDERS = [
  { id: "anthropic", label: "Anthropic API key", keyUrl: "https://console.anthropic.com/settings/keys", needsBaseUrl: false, gateway: false },
  { id: "openrouter", label: "OpenRouter", keyUrl: "https://openrouter.ai/keys", needsBaseUrl: false, gateway: true,
    defaultTiers: { main: "~anthropic/claude-opus-latest[1m]" } },
  { id: "deepseek", label: "DeepSeek", keyUrl: "https://platform.deepseek.com/api_keys", needsBaseUrl: false, gateway: true,
    defaultTiers: { main: "deepseek-flash[1m]" } },
  { id: "moonshot", label: "Moonshot (Kimi)", keyUrl: "https://platform.moonshot.ai/console/api-keys", needsBaseUrl: false, gateway: true,
    defaultTiers: { main: "kimi-k3[1m]" } },
  { id: "custom", label: "Custom (Anthropic-compatible URL)", needsBaseUrl: true, gateway: true },
  { id: "claude", label: "Your Claude account (default)", needsBaseUrl: false, gateway: false },
];

// The service's own list of agents, same ids, labels and install commands. The install pages are
// the vendors' documentation pages, which the tray opens by exact match.
const AGENTS = [
  { id: "brindle", label: "Brindle", engine: "api", ready: true },
  { id: "claude-code", label: "Claude Code", engine: "cli", ready: true,
    loginHint: "Run claude on that computer and sign in",
    installCommand: "npm install -g @anthropic-ai/claude-code",
    installUrl: "https://docs.anthropic.com/en/docs/claude-code/overview" },
  { id: "antigravity-cli", label: "Antigravity CLI", engine: "cli", ready: false,
    loginHint: "Run agy on that computer and sign in with Google",
    installCommand: "curl -fsSL https://antigravity.google/cli/install.sh | bash",
    installUrl: "https://antigravity.google/docs" },
  { id: "codex-cli", label: "Codex CLI", engine: "cli", ready: false,
    loginHint: "Run codex login on that computer",
    installCommand: "curl -fsSL https://github.com/openai/codex/releases/latest/download/install.sh | sh",
    installUrl: "https://github.com/openai/codex" },
  { id: "copilot-cli", label: "GitHub Copilot CLI", engine: "cli", ready: false,
    loginHint: "Run copilot on that computer and sign in",
    installCommand: "npm install -g @github/copilot",
    installUrl: "https://docs.github.com/en/copilot/how-tos/set-up/install-copilot-cli" },
];

const DEFAULT_AGENT = "claude-code";
const BRINDLE_ISSUE = "Brindle runs on an API key: pick a key provider (Anthropic API key, OpenRouter, …)";
const AI_SAVED_MS = 5000;

// The last settings the agent gave (or the stand-in values while it could not say); null until
// the first load. The API key is never part of it: the agent does not send it back, and the
// one the user types stays in its field.
let AI = null;
// Loads and saves bump it; a load that a newer load or a save overtook must not refill the form
// with what it read before.
let aiSeq = 0;
// Bumped whenever the validation result stops being about what the form shows.
let aiValSeq = 0;
let aiSavedTimer = null;

function aiIsObject(value) {
  return value !== null && typeof value === "object" && !Array.isArray(value);
}

function aiText(value) {
  return typeof value === "string" ? value : "";
}

function aiProviders() {
  const given = AI ? list(AI.providers).filter((p) => aiIsObject(p) && typeof p.id === "string") : [];
  return given.length ? given : DEFAULT_AI_PROVIDERS;
}

function aiProviderById(id) {
  return aiProviders().find((p) => p.id === id);
}

function aiSelectedAgent() {
  const id = $("sel-ai-agent").value;
  return AGENTS.find((a) => a.id === id) || AGENTS.find((a) => a.id === DEFAULT_AGENT);
}

function agentState(agent) {
  if (!agent.ready) return { state: "soon" };
  if (agent.engine === "api") return { state: "ready" };
  const entries = AI && aiIsObject(AI.cliAgents) ? AI.cliAgents : null;
  let entry = entries && Object.hasOwn(entries, agent.id) ? entries[agent.id] : undefined;
  // Older agents key Claude Code's entry by its program's name.
  if (entry === undefined && agent.id === "claude-code" && entries && Object.hasOwn(entries, "claude")) entry = entries.claude;
  if (!aiIsObject(entry)) return { state: "unknown" };
  if (!entry.installed) {
    return {
      state: "not-installed",
      installCommand: aiText(entry.installCommand) || agent.installCommand,
      installUrl: aiText(entry.installUrl) || agent.installUrl,
    };
  }
  if (entry.loggedIn === false) return { state: "signed-out", loginHint: agent.loginHint };
  const version = aiText(entry.version);
  return version ? { state: "ready", version } : { state: "ready" };
}

function agentSelectable(st) {
  return st.state === "ready" || st.state === "unknown";
}

const AI_AGENT_SUFFIX = { soon: " — Coming soon", "not-installed": " — Not installed", "signed-out": " — Not signed in" };

function agentOptionLabel(agent, st) {
  return agent.label + (Object.hasOwn(AI_AGENT_SUFFIX, st.state) ? AI_AGENT_SUFFIX[st.state] : "");
}

// Options are rebuilt only when their list changed, so a refill leaves an open or focused list be.
function aiFillOptions(select, items) {
  const wanted = items.map((o) => [o.value, o.text, !!o.disabled]);
  const have = Array.from(select.options).map((o) => [o.value, o.textContent, o.disabled]);
  if (JSON.stringify(wanted) === JSON.stringify(have)) return;
  const keep = select.value;
  select.replaceChildren(...items.map((o) => h("option", { value: o.value, disabled: !!o.disabled }, o.text)));
  if (items.some((o) => o.value === keep)) select.value = keep;
}

function aiChoose(select, value) {
  const at = Array.from(select.options).findIndex((o) => o.value === value);
  if (at >= 0) select.selectedIndex = at;
}

function aiFillAgents() {
  const select = $("sel-ai-agent");
  aiFillOptions(select, AGENTS.map((a) => {
    const st = agentState(a);
    return { value: a.id, text: agentOptionLabel(a, st), disabled: !agentSelectable(st) };
  }));
}

function fillAi() {
  const providers = aiProviders();
  const provider = $("sel-ai-provider");
  aiFillOptions(provider, providers.map((p) => ({ value: p.id, text: aiText(p.label) || p.id })));
  if (AI && typeof AI.provider === "string" && AI.provider !== "") aiChoose(provider, AI.provider);
  if (provider.selectedIndex < 0 && provider.options.length) provider.selectedIndex = 0;

  aiFillAgents();
  const agent = AI && AGENTS.some((a) => a.id === AI.agent) ? AI.agent : DEFAULT_AGENT;
  // Even a disabled option: the user sees which agent is set and why it cannot run.
  aiChoose($("sel-ai-agent"), agent);

  $("ai-model").value = AI ? aiText(AI.model) : "";
  $("ai-baseurl").value = AI ? aiText(AI.baseUrl) : "";
  $("chk-ai-compat").checked = !!(AI && AI.compat === true);
  $("chk-ai-advisor").checked = !!(AI && AI.advisor === true);
  renderAi();
}

function aiCurrentProvider() {
  const providers = aiProviders();
  return providers.find((p) => p.id === $("sel-ai-provider").value) || providers[0];
}

function aiOwnProvider(p) {
  return !!p && p.id !== "claude";
}

function brindleNoKey() {
  const p = aiCurrentProvider();
  return aiSelectedAgent().id === "brindle" && !!p && p.id === "claude";
}

function renderAi() {
  const p = aiCurrentProvider();
  const own = aiOwnProvider(p);
  const agent = aiSelectedAgent();
  const st = agentState(agent);
  renderAgentStatus(agent, st);
  show($("ai-brindle"), brindleNoKey());
  renderAiSave();

  show($("ai-baseurl-row"), !!p && p.needsBaseUrl === true);
  show($("ai-model-row"), own);
  show($("ai-key-row"), own);
  show($("ai-compat-row"), !!p && p.gateway === true);
  show($("ai-key-link"), !!p && aiText(p.keyUrl) !== "");

  const main = p && aiIsObject(p.defaultTiers) ? aiText(p.defaultTiers.main) : "";
  attr($("ai-model"), "placeholder", main ? "Default: " + main : "Provider's default");

  const saved = own && AI !== null && AI.provider === p.id && AI.hasKey === true;
  attr($("ai-key"), "placeholder", saved ? "Saved — paste a new key to replace it" : "Paste your API key");
  setText("ai-status", p && p.id === "claude" ? "Claude Code signs in with your Claude account."
    : saved ? "Key saved on this computer." : "No key saved yet on this computer.");

  aiHideValidation();
}

// Disabled for an agent that cannot run, or Brindle without a key; a running save keeps its state.
function renderAiSave() {
  const button = $("btn-ai-save");
  if (button.getAttribute("aria-busy") === "true") return;
  const off = !agentSelectable(agentState(aiSelectedAgent())) || brindleNoKey();
  if (button.disabled !== off) button.disabled = off;
}

// The box is rebuilt only when what it says changes, so its live region announces real changes.
let aiAgentStatusShown = "";

function renderAgentStatus(agent, st) {
  const box = $("ai-agent-status");
  const key = JSON.stringify([agent.id, st]);
  if (key === aiAgentStatusShown && box.childNodes.length) return;
  aiAgentStatusShown = key;
  let content;
  if (st.state === "not-installed") {
    const copy = h("button", { type: "button", class: "small", onclick: () => aiCopyInstall(copy, st.installCommand) }, "Copy");
    content = h("div", { class: "alert ai-install", role: "alert" },
      h("p", null, agent.label + " is not installed. Run this on your computer:"),
      h("div", { class: "ai-install-line" },
        h("code", { class: "mono ai-command" }, st.installCommand),
        copy,
        h("a", { href: "#", class: "ai-link", onclick: (e) => { e.preventDefault(); aiOpenOutside(st.installUrl); } }, "Docs ↗")));
  } else if (st.state === "signed-out") {
    content = h("div", { class: "alert", role: "alert" }, h("p", null, "Not signed in. " + st.loginHint + "."));
  } else if (st.state === "soon") {
    content = h("p", { class: "hint" }, "Coming soon.");
  } else if (st.state === "unknown") {
    content = h("p", { class: "hint" }, "Update this computer's agent to see whether it's installed.");
  } else {
    content = h("p", { class: "hint ai-ready" }, agent.engine === "api" ? "Runs on your API key below."
      : "Installed" + (st.version ? " (v" + st.version + ")" : "") + ".");
  }
  box.replaceChildren(content);
}

async function aiCopyInstall(button, command) {
  try {
    await writeClipboard(command);
    flashCopied(button, "Copy");
  } catch (e) {
    setError("ai-error", "Couldn't copy: " + msg(e));
  }
}

async function aiOpenOutside(url) {
  try {
    await invoke("open_url", { url });
  } catch (e) {
    setError("ai-error", e);
  }
}

function aiOpenKeyPage() {
  const p = aiProviderById($("sel-ai-provider").value);
  if (!p || aiText(p.keyUrl) === "") return;
  aiOpenOutside(p.keyUrl);
}

function aiFallback() {
  return { providers: DEFAULT_AI_PROVIDERS, provider: "anthropic", model: "", baseUrl: "", compat: false, hasKey: false };
}

async function loadAi() {
  const seq = ++aiSeq;
  try {
    const answer = await invoke("api", { method: "GET", path: "/api/ai" });
    if (seq !== aiSeq) return;
    AI = aiIsObject(answer) ? answer : {};
    setError("ai-error", null);
  } catch (e) {
    if (seq !== aiSeq) return;
    if (AI === null) AI = aiFallback();
    // A stopped agent (and no command line to stand in) is a state, not an error, here.
    if (e !== "daemon-down") setError("ai-error", e);
  }
  fillAi();
}

// ---- The key field, validation and saving ------------------------------------------------------

function aiSetKeyShown(shown) {
  const field = $("ai-key");
  const button = $("btn-ai-show");
  field.type = shown ? "text" : "password";
  button.textContent = shown ? "Hide" : "Show";
  attr(button, "aria-label", shown ? "Hide API key" : "Show API key");
  attr(button, "title", shown ? "Hide API key" : "Show API key");
}

function aiHideValidation() {
  aiValSeq++;
  const box = $("ai-val-result");
  setText(box, "");
  box.className = "val-result";
  show(box, false);
}

function aiShowValidation(state, message) {
  const box = $("ai-val-result");
  box.className = "val-result " + state;
  setText(box, message);
  show(box, true);
}

function aiHideSaved() {
  clearTimeout(aiSavedTimer);
  aiSavedTimer = null;
  show($("ai-saved"), false);
}

function aiShowSaved() {
  aiHideSaved();
  show($("ai-saved"), true);
  aiSavedTimer = setTimeout(aiHideSaved, AI_SAVED_MS);
}

async function aiValidate() {
  const p = aiProviderById($("sel-ai-provider").value);
  if (!p) return;
  const button = $("btn-ai-validate");
  aiShowValidation("pending", "Validating key…");
  const seq = ++aiValSeq;
  button.disabled = true;
  const body = { provider: p.id };
  const key = $("ai-key").value.trim();
  const baseUrl = $("ai-baseurl").value.trim();
  if (key !== "") body.key = key;
  if (baseUrl !== "") body.baseUrl = baseUrl;
  try {
    const answer = await invoke("api", { method: "POST", path: "/api/ai/validate", body });
    if (seq !== aiValSeq) return;
    if (aiIsObject(answer) && answer.ok === true) aiShowValidation("success", "✓ " + (aiText(answer.message) || "Valid API key"));
    else aiShowValidation("error", "✕ " + ((aiIsObject(answer) && aiText(answer.error)) || "Invalid API key"));
  } catch (e) {
    if (seq !== aiValSeq) return;
    aiShowValidation("error", "✕ Validation failed: " + (typeof e === "string" ? e : msg(e)));
  } finally {
    button.disabled = false;
  }
}

function aiSaveBody() {
  const p = aiCurrentProvider();
  const advisor = $("chk-ai-advisor");
  const body = {
    provider: p ? p.id : $("sel-ai-provider").value,
    model: $("ai-model").value.trim(),
    baseUrl: $("ai-baseurl").value.trim(),
    compat: $("chk-ai-compat").checked,
    advisor: !!advisor && advisor.checked,
    agent: aiSelectedAgent().id,
  };
  const key = $("ai-key").value.trim();
  if (key !== "") body.key = key;
  return body;
}

async function aiSave(event) {
  event.preventDefault();
  const button = $("btn-ai-save");
  if (button.disabled) return;
  try {
    await busy(button, "Saving…", async () => {
      try {
        const answer = await invoke("api", { method: "POST", path: "/api/ai", body: aiSaveBody() });
        aiSeq++;
        AI = aiIsObject(answer) ? answer : {};
        $("ai-key").value = "";
        aiSetKeyShown(false);
        setError("ai-error", null);
        fillAi();
        aiShowSaved();
      } catch (e) {
        setError("ai-error", e);
      }
    });
  } finally {
    renderAiSave();
  }
}

async function aiCheckAgain() {
  const button = $("btn-ai-check");
  try {
    await busy(button, "Checking…", loadAi);
  } finally {
    renderAiSave();
  }
}

function wireAi() {
  const form = $("ai-form");
  if (!form) return;
  form.addEventListener("submit", aiSave);
  $("sel-ai-agent").addEventListener("change", renderAi);
  $("sel-ai-provider").addEventListener("change", renderAi);
  $("ai-key").addEventListener("input", () => {
    aiHideValidation();
    aiHideSaved();
  });
  $("btn-ai-show").addEventListener("click", () => aiSetKeyShown($("ai-key").type === "password"));
  $("btn-ai-validate").addEventListener("click", aiValidate);
  $("btn-ai-check").addEventListener("click", aiCheckAgain);
  $("ai-key-link").addEventListener("click", (e) => {
    e.preventDefault();
    aiOpenKeyPage();
  });
  // The form reads right before the first load: the built-in providers, every agent listed.
  aiFillAgents();
  aiChoose($("sel-ai-agent"), DEFAULT_AGENT);
  renderAi();
}

wireAi();

Object.assign(later, { loadAi });
