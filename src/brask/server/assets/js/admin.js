// The Admin page: API keys and quotas.
import { API } from "./api.js";
import { hint, later, table } from "./components.js";
import { errorMessage, formatNumber, head, listOf, yesNo } from "./format.js";
import { byId, fill, html } from "./markup.js";
import { TEXT } from "./texts.js";

export function renderAdmin() {
  later(() => loadAdmin(null), "ad-content");
  return html`<div id="ad-content">${hint(TEXT.loading)}</div>`;
}

// Draws the keys and quotas; `created`, a key just made, is shown once in full above them.
async function loadAdmin(created) {
  const keys = listOf((await API.getApiKeys()).keys);
  const quotas = listOf((await API.getQuotas()).quotas);
  const keyRows = keys.map(
    (k) => html`<tr>
      <td>${k.name}</td>
      <td><code>${head(k.key, 16)}...</code></td>
      <td>${listOf(k.scopes).join(",")}</td>
    </tr>`,
  );
  const quotaRows = quotas.map(
    (q) => html`<tr>
      <td>${q.type}</td>
      <td>${formatNumber(q.limit)}</td>
      <td>${formatNumber(q.current)}</td>
      <td>${yesNo(q.is_hard_limit)}</td>
    </tr>`,
  );
  const createdCard = created
    ? html`<div class="card notice">
        <h2>New API Key</h2>
        <p class="mb">Copy this key now: the dashboard shows it in full only this once.</p>
        <p><code id="new-key">${created.key}</code></p>
      </div>`
    : "";
  fill(
    "ad-content",
    html`${createdCard}
    <div class="card">
      <h2>API Keys</h2>
      <div class="flex-row mb">
        <input id="kn" placeholder="Name" aria-label="Name" data-enter="create-key">
        <input id="ks" placeholder="scopes" aria-label="Scopes" data-enter="create-key">
        <button data-action="create-key">Create</button>
      </div>
      ${table(["Name", "Key", "Scopes"], keyRows, "No keys")}
    </div>
    <div class="card">
      <h2>Quotas</h2>
      ${table(["Type", "Limit", "Current", "Hard limit"], quotaRows, "No quotas")}
    </div>`,
  );
}

export async function createKeyAction() {
  const name = byId("kn").value.trim();
  const scopes = byId("ks")
    .value.split(",")
    .map((scope) => scope.trim())
    .filter(Boolean);
  // Without a name the server names the key "default".
  const answer = await API.createApiKey(name || undefined, scopes);
  const created = answer && answer.key && typeof answer.key === "object" ? answer.key : null;
  if (!created) throw new Error(errorMessage(answer, TEXT.noAnswer));
  await loadAdmin(created);
}
