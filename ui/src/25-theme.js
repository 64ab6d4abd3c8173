// ---- Appearance switch ------------------------------------------------------------------------

function themeButtons() {
  return Array.from(document.querySelectorAll(".theme-switch [data-theme]"));
}

function renderTheme() {
  const pref = window.ostrandTheme ? window.ostrandTheme.get() : "system";
  for (const button of themeButtons()) {
    const on = button.getAttribute("data-theme") === pref;
    attr(button, "aria-checked", on ? "true" : "false");
    attr(button, "tabindex", on ? "0" : "-1");
  }
}

function chooseTheme(pref) {
  if (window.ostrandTheme) window.ostrandTheme.set(pref);
  renderTheme();
}

function wireThemeSwitch() {
  const buttons = themeButtons();
  buttons.forEach((button, i) => {
    button.addEventListener("click", () => chooseTheme(button.getAttribute("data-theme")));
    button.addEventListener("keydown", (e) => {
      let step = 0;
      if (e.key === "ArrowRight" || e.key === "ArrowDown") step = 1;
      else if (e.key === "ArrowLeft" || e.key === "ArrowUp") step = -1;
      if (!step) return;
      e.preventDefault();
      const next = buttons[(i + step + buttons.length) % buttons.length];
      chooseTheme(next.getAttribute("data-theme"));
      next.focus();
    });
  });
}
