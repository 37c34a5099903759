// The pages' building blocks, and the loading of a page's data after it is drawn.
import { reasonOf } from "./format.js";
import { byId, fill, html, markupOf } from "./markup.js";
import { TEXT } from "./texts.js";

const LOAD_DELAY_MS = 100; // pages draw at once and fill in their data this much later

export const COLOR = {
  blue: "var(--accent-blue)",
  green: "var(--accent-green)",
  yellow: "var(--accent-yellow)",
  red: "var(--accent-red)",
};

// Loads a page's data a moment after it is drawn. A failed load leaves the page as drawn, except
// that the element named by `placeholderId` says why in place of its "Loading...".
export function later(load, placeholderId = null) {
  setTimeout(() => {
    Promise.resolve()
      .then(load)
      .catch((error) => showLoadFailure(placeholderId, error));
  }, LOAD_DELAY_MS);
}

export function showLoadFailure(placeholderId, error) {
  console.warn("dashboard: loading failed:", error);
  const placeholder = placeholderId && byId(placeholderId);
  if (!placeholder) return;
  const why = `Could not load: ${reasonOf(error)}`;
  placeholder.innerHTML = markupOf(
    placeholder.tagName === "TABLE"
      ? html`<tbody><tr><td class="hint">${why}</td></tr></tbody>`
      : hint(why),
  );
}

export function gaugeBar(name, value) {
  const percent = Math.round((Number(value) || 0) * 100);
  let color = "gauge-red";
  if (percent > 80) color = "gauge-green";
  else if (percent > 50) color = "gauge-yellow";
  else if (percent > 30) color = "gauge-orange";
  const width = Math.min(100, Math.max(0, percent));
  return html`<div class="gauge">
    <div class="gauge-label">${name} ${percent}%</div>
    <div class="gauge-bar"><div class="gauge-fill ${color}" style="width: ${width}%"></div></div>
  </div>`;
}

export function statusBadge(status) {
  return html`<span class="badge badge-${status || "running"}">${status || "unknown"}</span>`;
}

export function statCard(label, value, color) {
  return html`<div class="stat-card">
    <div class="stat-value" style="color: ${color || COLOR.blue}">${value}</div>
    <div class="stat-label">${label}</div>
  </div>`;
}

export function hint(text) {
  return html`<p class="hint">${text}</p>`;
}

export function table(headers, rows, emptyText, id = "") {
  const body = rows.length
    ? rows
    : html`<tr><td colspan="${headers.length}" class="hint">${emptyText}</td></tr>`;
  // Wider than its card on a narrow window, a table scrolls within the card.
  return html`<div class="table-scroll"><table${id ? html` id="${id}"` : ""}>
    <thead><tr>${headers.map((h) => html`<th>${h}</th>`)}</tr></thead>
    <tbody>${body}</tbody>
  </table></div>`;
}

export function errorCard(message) {
  return html`<div class="card error">Error: ${message}</div>`;
}

// A card whose element `id` shows "Loading..." until `load` answers the markup to put there.
export function loadingCard(title, id, className, load) {
  later(async () => fill(id, await load()), id);
  return html`<div class="card">
    <h2>${title}</h2>
    <div id="${id}" class="${className}">${hint(TEXT.loading)}</div>
  </div>`;
}
