// ---- Settings: account, diagnostics and the uninstall dialog -----------------------------------

// ---- Sign out and unlink, each behind a confirmation row ---------------------------------------

// The trigger hides while its row is open, so two buttons reading "Sign out" never show at once;
// the focus goes to the row's Cancel (the safe choice) and back to the trigger when it closes.
function toggleConfirm(name, open, focus = true) {
  const trigger = $("btn-" + name);
  show($(name + "-confirm"), open);
  show(trigger, !open);
  if (focus) (open ? $("btn-" + name + "-no") : trigger).focus();
}

function toggleSignOut(open) {
  toggleConfirm("signout", open);
}

function toggleUnlink(open) {
  toggleConfirm("unlink", open);
}

// Both end on the sign-in screen: a signed-out agent stops answering the state request, so the
// next poll does not bring the signed-in views back.
async function leaveAccount(button, label, args, name) {
  await busy(button, label, async () => {
    try {
      const out = await cli(args);
      const warning = name === "unlink" ? trimmed(out.stderr) : "";
      setError("account-error", warning === "" ? null : warning);
      toggleConfirm(name, false, false);
      S.loggedIn = false;
      location.hash = "#overview";
    } catch (e) {
      setError("account-error", e);
    }
    await poll();
    await loadCliStatus();
  });
}

// ---- Security number ---------------------------------------------------------------------------

// Twelve groups of five digits and single blanks; anything else, a half-written or decorated
// number included, is not shown at all rather than shown as if it could be compared.
const E2E_NUMBER = /^[0-9]{5}( [0-9]{5}){11}$/;

async function loadSecurity(atHand) {
  let text = "";
  if (typeof atHand === "string") text = atHand;
  else {
    try {
      text = trimmed((await cli(["e2e", "fingerprint"])).stdout);
    } catch (e) {
      text = "";
    }
  }
  const number = E2E_NUMBER.test(text) ? text : "";
  const box = $("e2e-fingerprint");
  if (box.getAttribute("data-number") !== number) {
    box.replaceChildren(...(number ? number.split(" ").map((group) => h("span", { class: "e2e-group" }, group)) : []));
    box.setAttribute("data-number", number);
  }
  attr(box, "aria-label", number ? "Security number: " + number : "");
  show($("e2e-number"), number !== "");
  renderSecurity();
}

function renderSecurity() {
  const given = S.cliStatus && typeof S.cliStatus === "object" ? S.cliStatus.e2eProblem : undefined;
  const problem = typeof given === "string" ? given : "";
  setText("e2e-problem", problem);
  show($("e2e-problem"), problem !== "");
  show($("security-panel"), !$("e2e-number").hidden || problem !== "");
}

// ---- Diagnostics -------------------------------------------------------------------------------

function doctorRow(check) {
  const c = check && typeof check === "object" ? check : {};
  const ok = c.ok === true;
  return h("tr", {},
    h("td", { class: "doctor-name" }, typeof c.name === "string" ? c.name : ""),
    h("td", { class: ok ? "ok" : "bad" }, ok ? "✓ Pass" : "✗ Fail"),
    h("td", { class: "doctor-detail" }, typeof c.detail === "string" ? c.detail : ""));
}

async function runDoctor(button) {
  await busy(button, "Checking…", async () => {
    try {
      const report = await cliJson(["doctor", "--json"]);
      setError("doctor-error", null);
      $("doctor-body").replaceChildren(...list(report && report.checks).map(doctorRow));
      show($("doctor-wrap"), true);
    } catch (e) {
      // The last table stays: an older answer is more use than none.
      setError("doctor-error", e);
    }
    await poll();
  });
}

// ---- The uninstall dialog ----------------------------------------------------------------------

const UNINSTALL_STOPPED = "Uninstall stopped — details below. You can try again.";

// Whether the unlink choice was on screen when the dialog opened: a poll that signs the page in
// while the dialog is open must not unlink a computer whose owner never saw the box.
let unlinkOffered = false;

function uninstallParts() {
  return {
    dialog: $("uninstall-dialog"),
    no: $("btn-uninstall-no"),
    yes: $("btn-uninstall-yes"),
    finish: $("btn-uninstall-finish"),
    unlink: $("uninstall-unlink"),
    vscode: $("uninstall-vscode"),
  };
}

function uninstallDialog() {
  const u = uninstallParts();
  show($("uninstall-ask"), true);
  show($("uninstall-done"), false);
  show(u.finish, false);
  show(u.yes, true);
  show(u.no, true);
  setText(u.no, "Cancel");
  unlinkOffered = S.loggedIn === true;
  show($("uninstall-unlink-row"), unlinkOffered);
  u.unlink.checked = true;
  u.vscode.checked = false;
  setError("uninstall-error", null);
  showOutput("uninstall-output", null);
  if (!u.dialog.open) u.dialog.showModal();
  u.no.focus();
}

function showUninstallDone() {
  const u = uninstallParts();
  show($("uninstall-ask"), false);
  show(u.yes, false);
  show(u.no, false);
  show($("uninstall-done"), true);
  show(u.finish, true);
}

// Escape may close the dialog only while "Cancel" could be pressed: never during a step, never
// once the agent is gone and Finish is the only way on.
function uninstallClosable() {
  const no = $("btn-uninstall-no");
  return !no.hidden && !no.disabled;
}

function resultText(result) {
  return [result.stdout, result.stderr].filter((s) => typeof s === "string" && s !== "").join("\n").trim();
}

async function runUninstall() {
  const u = uninstallParts();
  u.no.disabled = true;
  // The choices are read as each step starts; they stay as they were asked for until the run ends.
  u.unlink.disabled = true;
  u.vscode.disabled = true;
  const results = [];
  try {
    await busy(u.yes, "Uninstalling…", async () => {
      setError("uninstall-error", null);
      try {
        if (unlinkOffered && S.loggedIn === true && u.unlink.checked) {
          // First, while this computer's credentials still exist to prove who is asking.
          results.push(await cli(["unlink"]));
          S.loggedIn = false;
        }
        results.push(await cli(["uninstall", u.vscode.checked ? "--yes" : "--keep-data"]));
        S.loggedIn = false;
        showUninstallDone();
      } catch (e) {
        setError("uninstall-error", UNINSTALL_STOPPED);
        results.push(e && typeof e === "object" && e.out ? e.out : { stdout: "", stderr: msg(e) });
      }
    });
  } finally {
    u.no.disabled = false;
    u.unlink.disabled = false;
    u.vscode.disabled = false;
  }
  const text = results.map(resultText).filter((t) => t !== "").join("\n\n");
  setText("uninstall-output", text);
  show($("uninstall-output"), text !== "");
  if (!u.finish.hidden) u.finish.focus();
  poll();
}

async function finishUninstall() {
  const u = uninstallParts();
  await busy(u.finish, "Removing the app…", async () => {
    try {
      await invoke("remove_app");
    } catch (e) {
      // This copy cannot remove itself: say why and let the dialog be closed.
      setError("uninstall-error", e);
      setText(u.no, "Close");
      show(u.no, true);
    }
  });
  if (!u.no.hidden) u.no.focus();
}

function wireAccount() {
  $("btn-signout").addEventListener("click", () => toggleSignOut(true));
  $("btn-signout-no").addEventListener("click", () => toggleSignOut(false));
  $("btn-signout-yes").addEventListener("click", (e) => leaveAccount(e.currentTarget, "Signing out…", ["logout"], "signout"));
  $("btn-unlink").addEventListener("click", () => toggleUnlink(true));
  $("btn-unlink-no").addEventListener("click", () => toggleUnlink(false));
  $("btn-unlink-yes").addEventListener("click", (e) => leaveAccount(e.currentTarget, "Removing…", ["unlink"], "unlink"));
  $("btn-doctor").addEventListener("click", (e) => runDoctor(e.currentTarget));

  const u = uninstallParts();
  $("btn-uninstall").addEventListener("click", uninstallDialog);
  u.no.addEventListener("click", () => {
    if (uninstallClosable()) u.dialog.close();
  });
  u.yes.addEventListener("click", runUninstall);
  u.finish.addEventListener("click", finishUninstall);
  u.dialog.addEventListener("cancel", (e) => {
    if (!uninstallClosable()) e.preventDefault();
  });
  // A refused "cancel" is not enough: the browser lets a second Escape without a click in between
  // close the dialog regardless. Refusing the key itself stops the close request from starting.
  window.addEventListener("keydown", (e) => {
    if (e.key === "Escape" && u.dialog.open && !uninstallClosable()) {
      e.preventDefault();
      e.stopPropagation();
    }
  }, true);
  u.dialog.addEventListener("close", () => $("btn-uninstall").focus());
}

wireAccount();

Object.assign(later, { loadSecurity, renderSecurity });
