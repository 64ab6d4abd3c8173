// ---- Elements ---------------------------------------------------------------------------------

function $(id) {
  return document.getElementById(id);
}

function el(target) {
  return typeof target === "string" ? $(target) : target;
}

// Builds an element. The policy forbids style attributes, so "style" is refused outright
// rather than failing silently at run time.
function h(tag, props, ...children) {
  const node = document.createElement(tag);
  for (const [name, value] of Object.entries(props || {})) {
    if (name === "class") node.className = value;
    else if (name === "style") throw new TypeError("h: style attributes are blocked; use a class");
    else if (name.startsWith("on") && typeof value === "function") node.addEventListener(name.slice(2), value);
    else if (value !== undefined && value !== null && value !== false) node.setAttribute(name, value === true ? "" : String(value));
  }
  for (const child of children.flat(Infinity)) {
    if (child === undefined || child === null || child === false) continue;
    node.append(child instanceof Node ? child : document.createTextNode(String(child)));
  }
  return node;
}

// Writers that touch the document only on a real change: the poll redraws every view every two
// seconds, and an unchanged poll must cost no mutation at all.
function setText(target, text) {
  const node = el(target);
  const value = String(text);
  if (node && node.textContent !== value) node.textContent = value;
}

function attr(node, name, value) {
  if (!node) return;
  if (value === null || value === undefined) {
    if (node.hasAttribute(name)) node.removeAttribute(name);
  } else if (node.getAttribute(name) !== String(value)) {
    node.setAttribute(name, String(value));
  }
}

function show(node, visible) {
  if (node && node.hidden === !!visible) node.hidden = !visible;
}

function flag(node, cls, on) {
  if (node && node.classList.contains(cls) !== !!on) node.classList.toggle(cls, !!on);
}

function setCount(id, n) {
  const node = $(id);
  setText(node, n);
  show(node, n !== 0);
}

function list(value) {
  return Array.isArray(value) ? value : [];
}

// ---- Failures ---------------------------------------------------------------------------------

const ERRORS = {
  "daemon-down": "The agent isn't running.",
  "cli-missing": "Setting up Ostrand on this computer (needs an internet connection the first time)… Try again in a moment.",
  "node-missing": "Node.js wasn't found. Quit and reopen Ostrand to set it up again.",
};

function msg(failure) {
  if (typeof failure === "string") return Object.hasOwn(ERRORS, failure) ? ERRORS[failure] : failure;
  if (failure && typeof failure === "object" && typeof failure.message === "string") return failure.message;
  return String(failure);
}

function setError(id, failure) {
  const box = $(id);
  if (!box) return;
  if (failure === undefined || failure === null) {
    setText(box, "");
    show(box, false);
  } else {
    setText(box, msg(failure));
    show(box, true);
  }
}

function showOutput(id, result) {
  const box = $(id);
  if (!box) return;
  const parts = result ? [result.stdout, result.stderr].filter((s) => typeof s === "string" && s !== "") : [];
  const text = parts.join("\n").trim();
  setText(box, text);
  show(box, text !== "");
}

// One button, one run: the button stays disabled until the work ends, and every renderer leaves
// a disabled button alone, so its busy label survives the polls in between.
async function busy(button, label, work) {
  const before = button.textContent;
  button.disabled = true;
  button.setAttribute("aria-busy", "true");
  if (label) button.textContent = label;
  try {
    return await work();
  } finally {
    button.disabled = false;
    button.removeAttribute("aria-busy");
    button.textContent = before;
    render();
  }
}

// Rows keyed by the item's key keep their element across polls, so focus, selection and running
// animations stay put; buttons read the current item from `el.item` when pressed.
function syncRows(container, items, keyOf, build, update) {
  const active = document.activeElement;
  const hadFocus = !!active && active !== document.body && container.contains(active);
  const byKey = new Map();
  for (const child of Array.from(container.children)) byKey.set(child.getAttribute("data-key"), child);
  items.forEach((item, i) => {
    const key = String(keyOf(item));
    let row = byKey.get(key);
    if (row) byKey.delete(key);
    else {
      row = build(item);
      row.setAttribute("data-key", key);
    }
    row.item = item;
    update(row, item);
    const at = container.children[i];
    if (row !== at) container.insertBefore(row, at || null);
  });
  for (const row of byKey.values()) row.remove();
  // Moving a node drops its focus; a reorder must not take it from the reader.
  if (hadFocus && active.isConnected && document.activeElement !== active) active.focus({ preventScroll: true });
}

// ---- Formatting -------------------------------------------------------------------------------

const DASH = "—";

function timeOf(value) {
  if (value === undefined || value === null || value === "") return undefined;
  const t = typeof value === "number" ? value : Date.parse(String(value));
  return Number.isFinite(t) ? t : NaN;
}

function dur(ms) {
  if (typeof ms !== "number" || !Number.isFinite(ms)) return DASH;
  const s = Math.max(0, Math.floor(ms / 1000 + 0.5));
  if (s < 60) return s + "s";
  if (s < 3600) return Math.floor(s / 60) + "m " + String(s % 60).padStart(2, "0") + "s";
  if (s < 86400) return Math.floor(s / 3600) + "h " + Math.floor((s % 3600) / 60) + "m";
  return Math.floor(s / 86400) + "d " + Math.floor((s % 86400) / 3600) + "h";
}

function ago(time) {
  const t = timeOf(time);
  if (t === undefined || Number.isNaN(t)) return DASH;
  return dur(Date.now() - t) + " ago";
}

function until(time) {
  const t = timeOf(time);
  if (t === undefined) return "Never";
  if (Number.isNaN(t)) return DASH;
  return "in " + dur(Math.max(0, t - Date.now()));
}

function local(time) {
  const t = timeOf(time);
  if (t === undefined) return "";
  if (Number.isNaN(t)) return DASH;
  let shown = localShown.get(t);
  if (shown === undefined) {
    if (localShown.size > 2000) localShown.clear();
    shown = localFormat().format(t);
    localShown.set(t, shown);
  }
  return shown;
}

// Each session's times are formatted on every poll; they rarely change, formatting is not cheap.
const localShown = new Map();

// The default locale's date-and-time form (what toLocaleString gives), built once: a fresh
// formatter per call made the render pass of a long session list measurably slower.
let localFormatter = null;
function localFormat() {
  if (!localFormatter) {
    localFormatter = new Intl.DateTimeFormat(undefined, {
      year: "numeric", month: "numeric", day: "numeric", hour: "numeric", minute: "numeric", second: "numeric",
    });
  }
  return localFormatter;
}

function mb(bytes) {
  if (typeof bytes !== "number" || !Number.isFinite(bytes)) return DASH;
  return Math.floor(bytes / 1048576 + 0.5) + " MB";
}

// ---- The agent and its command line ----------------------------------------------------------

function trimmed(value) {
  return typeof value === "string" ? value.trim() : "";
}

async function cli(args) {
  const out = await invoke("cli", { args });
  if (out.code !== 0) {
    const text = trimmed(out.stderr) || trimmed(out.stdout) || "ostrand " + args[0] + " exited with code " + out.code;
    const error = new Error(text);
    error.out = out;
    throw error;
  }
  return out;
}

// "--json" runs: the report is read whatever the exit code (a failed check exits 1 and still
// prints it), from the first "{" so that a line printed before it does no harm.
async function cliJson(args) {
  const out = await invoke("cli", { args });
  const stdout = typeof out.stdout === "string" ? out.stdout : "";
  const at = stdout.indexOf("{");
  if (at >= 0) {
    try {
      return JSON.parse(stdout.slice(at));
    } catch (e) {
      /* not JSON after all: reported below */
    }
  }
  const text = trimmed(out.stderr) || stdout.trim() || "ostrand " + args.join(" ") + " failed (exit " + out.code + ")";
  const error = new Error(text);
  error.out = out;
  throw error;
}

async function managerInfo(part) {
  try {
    return await invoke("api", { method: "GET", path: part ? "/api/manager?only=" + part : "/api/manager" });
  } catch (e) {
    return null;
  }
}

async function loadCliStatus(given) {
  try {
    let status = given === undefined ? null : given;
    if (status === null) {
      const info = await managerInfo("status");
      status = info && info.status !== undefined && info.status !== null ? info.status : null;
    }
    if (status === null) status = await cliJson(["status", "--json"]);
    S.cliStatus = status;
    S.cliError = null;
    if (status && typeof status.loggedIn === "boolean") S.loggedIn = status.loggedIn;
  } catch (e) {
    S.cliError = e;
  }
  render();
}
