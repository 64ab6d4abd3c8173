// ---- Logs -------------------------------------------------------------------------------------

const LOG = { mode: null, seq: 0, file: null, busy: false, pid: null };
const LOG_PIECES = 300;

function logSeq(answer, fallback) {
  const seq = answer && answer.seq;
  return typeof seq === "number" && Number.isFinite(seq) ? seq : fallback;
}

async function readLogs(since) {
  return invoke("api", { method: "GET", path: "/api/logs?since=" + since });
}

// A read while one runs is dropped, not queued: the next refresh reads from the same cursor.
async function logTick() {
  if (LOG.busy) return;
  LOG.busy = true;
  try {
    // A restarted agent counts its lines afresh; its new pid, not a cursor going back, tells.
    const pid = S.state ? S.state.pid ?? null : null;
    if (pid !== LOG.pid) {
      LOG.pid = pid;
      LOG.mode = null;
    }
    if (LOG.mode !== "live") LOG.seq = 0;
    let answer;
    try {
      answer = await readLogs(LOG.seq);
      if (logSeq(answer, LOG.seq) < LOG.seq) {
        LOG.mode = null;
        LOG.seq = 0;
        answer = await readLogs(0);
      }
    } catch (e) {
      if (e !== "daemon-down") {
        setError("logs-error", e);
        return;
      }
      await showLogFile();
      return;
    }
    writeLog(list(answer && answer.lines).map(text), LOG.mode === "live");
    LOG.mode = "live";
    LOG.seq = logSeq(answer, LOG.seq);
    setText("logs-source", "Live from the running agent");
    setError("logs-error", null);
  } finally {
    LOG.busy = false;
  }
}

async function showLogFile() {
  let content;
  try {
    content = text(await invoke("read_log_file"));
  } catch (e) {
    setError("logs-error", e);
    return;
  }
  // An unchanged file is not rewritten, so the reader keeps their place in it.
  if (LOG.mode !== "file" || content !== LOG.file) {
    writeLog(content === "" ? ["No log file yet."] : content.split("\n"), false);
  }
  LOG.mode = "file";
  LOG.file = content;
  setText("logs-source", "Agent not running — showing ~/.ostrand/daemon.log");
  setError("logs-error", null);
}

function writeLog(lines, append) {
  const box = $("log");
  const atBottom = box.scrollHeight - box.scrollTop - box.clientHeight < 32;
  if (!append && box.firstChild) box.textContent = "";
  if (lines.length) {
    // Every piece ends in exactly one line feed, so the next piece starts on a line of its own.
    box.appendChild(document.createTextNode(lines.join("\n").replace(/\n*$/, "\n")));
  }
  while (box.childNodes.length > LOG_PIECES) box.firstChild.remove();
  if (atBottom) box.scrollTop = box.scrollHeight;
}
