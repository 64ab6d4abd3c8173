// ---- Sign-in and the app-mode screen -----------------------------------------------------------

// True from just before the streamed "login" is asked for until its end is handled. It is set
// before the request because a login that ends at once (offline, already signed in) can send
// its "cli-exit" before the request has answered.
let loginRunning = false;
// The editor choice is asked for once per page.
let modeIdesLoaded = false;
// "Continue" runs its steps once at a time: a second press while the mode is being stored would
// import the editor again and open a second desktop editor.
let modeContinuing = false;

// Unicode White_Space: the tray splits a line at exactly these when it collects the links it
// agrees to open, so a link taken here by the same rule is one the tray will open.
const WHITE_SPACE = /[\t\n\v\f\r \u0085\u00a0\u1680\u2000-\u200a\u2028\u2029\u202f\u205f\u3000]+/u;

const IDE_HINT = "Bring your settings and extensions from this computer.";
const FRESH_HINT = "Download VS Code and start clean, with your Ostrand account settings.";
// The agent's own editor tool: it brings no setup of its own.
const OWN_CLI = "Ostrand CLI";

// The first word of the line that begins with a link scheme (case-sensitive, kept whole with any
// punctuation on it), or null.
function signinLink(line) {
  for (const word of line.split(WHITE_SPACE)) {
    if (word.startsWith("https://") || word.startsWith("http://")) return word;
  }
  return null;
}

function loginDone() {
  loginRunning = false;
  const button = $("btn-login");
  button.disabled = false;
  button.removeAttribute("aria-busy");
  button.textContent = "Sign in";
}

async function startLogin() {
  if (loginRunning) return;
  const output = $("login-output");
  output.textContent = "";
  show(output, true);
  show($("login-hint"), true);
  setError("signin-error", null);
  const button = $("btn-login");
  button.disabled = true;
  button.setAttribute("aria-busy", "true");
  button.textContent = "Waiting for approval…";
  loginRunning = true;
  try {
    await invoke("cli_spawn", { args: ["login"] });
  } catch (e) {
    // The run never started, so no "cli-exit" will come to end it.
    loginDone();
    show(output, false);
    setError("signin-error", e);
  }
}

// Lines of other runs (or of a sign-in begun by an earlier window) are not this screen's.
function onCliOutput(event) {
  if (!loginRunning || !event || typeof event !== "object") return;
  const line = typeof event.line === "string" ? event.line : "";
  const output = $("login-output");
  output.append(line + "\n");
  const link = signinLink(line);
  if (link !== null && !$("login-link")) {
    const open = () => {
      invoke("open_url", { url: link }).catch(() => { /* a refused link opens nothing */ });
    };
    const row = h("div", { id: "login-link", class: "actions login-link" },
      h("button", { id: "btn-login-link", type: "button", class: "primary", onclick: open }, "Open sign-in page"));
    output.after(row);
    row.scrollIntoView({ block: "nearest" });
  }
  output.scrollTop = output.scrollHeight;
}

async function onCliExit(event) {
  if (!loginRunning) return;
  loginDone();
  const row = $("login-link");
  if (row) row.remove();
  const code = event && typeof event === "object" && typeof event.code === "number" ? event.code : -1;
  if (code === 0) {
    show($("login-output"), false);
    show($("login-hint"), false);
    S.loggedIn = true;
    location.hash = "#overview";
    await poll();
    loadCliStatus();
  } else {
    setError("signin-error", "Sign-in didn't finish (exit code " + code + "). Check the output below and try again.");
  }
}

// One option card: a radio with its title as its name and its hint as its description.
function optionCard(group, key, value, title, hint, checked) {
  const id = group + "-" + key;
  return h("label", { class: "option-card" },
    h("input", { type: "radio", id, name: group, value, checked, "aria-labelledby": id + "-title", "aria-describedby": id + "-hint" }),
    h("span", { class: "option-text" },
      h("span", { id: id + "-title", class: "option-title" }, title),
      h("span", { id: id + "-hint", class: "hint" }, hint)));
}

async function loadModeIdes() {
  if (modeIdesLoaded) return;
  modeIdesLoaded = true;
  let entries = [];
  try {
    const info = await managerInfo("ide");
    let ide = info && typeof info === "object" ? info.ide : null;
    if (ide === undefined || ide === null) ide = await cliJson(["ide", "--json"]);
    entries = list(ide && ide.ides);
  } catch (e) {
    entries = []; // no list: only the fresh download is offered
  }
  // An editor is offered only by a name it can be imported by; an empty name would also read as
  // the fresh download's value.
  const offered = entries.filter((e) => e && typeof e.name === "string" && e.name !== "" && e.name !== OWN_CLI
    && typeof e.userDir === "string" && e.userDir !== "");
  $("mode-ides").replaceChildren(
    h("legend", { class: "sr-only" }, "Editor setup"),
    ...offered.map((e, i) => optionCard("ide-pick", i, e.name, e.name, IDE_HINT, i === 0)),
    optionCard("ide-pick", "fresh", "", "Fresh VS Code", FRESH_HINT, offered.length === 0));
}

async function continueMode() {
  if (modeContinuing) return;
  modeContinuing = true;
  try {
    const picked = document.querySelector('input[name="mode-pick"]:checked');
    const mode = picked ? picked.value : "full";
    const editor = document.querySelector('input[name="ide-pick"]:checked');
    const ready = await busy($("btn-mode"), "Setting up your editor…", async () => {
      if (!editor) return true; // still looking for editors: only the mode is stored
      try {
        await cli(editor.value === "" ? ["ide", "--download"] : ["ide", "--import", editor.value]);
        return true;
      } catch (e) {
        setError("mode-error", e);
        return false;
      }
    });
    if (!ready || !(await setMode(mode, "mode-error"))) return;
    location.hash = "#overview";
    if (mode === "full") invoke("open_editor").catch(() => { /* its failure shows on the overview */ });
  } finally {
    modeContinuing = false;
  }
}

async function setMode(mode, boxId) {
  let stored = false;
  try {
    await invoke("app_mode_set", { mode });
    S.mode = mode;
    setError(boxId, null);
    stored = true;
  } catch (e) {
    setError(boxId, e);
  }
  render();
  return stored;
}

// The app-mode radios of Settings → General: none checked while the mode is unknown or unchosen.
function renderMode() {
  for (const radio of document.querySelectorAll('input[name="mode-setting"]')) {
    const on = radio.value === S.mode;
    if (radio.checked !== on) radio.checked = on;
  }
}

function start() {
  $("btn-login").addEventListener("click", startLogin);
  $("btn-mode").addEventListener("click", continueMode);
}

Object.assign(later, { onCliOutput, onCliExit, loadModeIdes, renderMode, setMode, start });
window.setMode = setMode;
window.renderMode = renderMode;
