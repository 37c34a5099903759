// The Settings page: the server's status, readiness and access.
import { API } from "./api.js";
import { COLOR, hint, loadingCard, statCard } from "./components.js";
import { listOf, yesNo } from "./format.js";
import { html } from "./markup.js";
import { Router } from "./router.js";
import { TEXT } from "./texts.js";

function formatUptime(seconds) {
  const s = Math.max(0, Math.floor(Number(seconds) || 0));
  const parts = [
    [Math.floor(s / 86400), "d"],
    [Math.floor(s / 3600) % 24, "h"],
    [Math.floor(s / 60) % 60, "m"],
    [s % 60, "s"],
  ];
  const first = parts.findIndex(([value]) => value > 0);
  return first < 0 ? "0s" : parts.slice(first, first + 2).map(([v, unit]) => v + unit).join(" ");
}

export function renderSettings() {
  return loadingCard("Settings", "st-content", "", settingsContent);
}

async function settingsContent() {
  const [status, readiness, access] = await Promise.allSettled([
    API.getStatus(),
    API.getReadiness(),
    API.getAccess(),
  ]);
  const s = status.status === "fulfilled" ? status.value : null;
  const r = readiness.status === "fulfilled" ? readiness.value : null;
  const a = access.status === "fulfilled" ? access.value : null;
  const readyLine = r
    ? html`<p>Ready: ${yesNo(r.ready)} | Store: ${r.store} | Version: ${r.version}</p>`
    : hint("The readiness check did not answer.");
  return html`<div class="stats-grid">
      ${statCard("Version", s ? s.version : "-")}
      ${statCard("Status", ...(s ? [TEXT.serverOk, COLOR.green] : [TEXT.serverErr, COLOR.red]))}
      ${statCard("Uptime", s ? formatUptime(s.uptime_secs) : "-")}
      ${statCard("Requests", s ? (s.requests ?? 0) : "-")}
    </div>
    <h3>Readiness</h3>
    <div class="mb">${readyLine}</div>
    ${clusterLine(s && s.cluster)}
    <h3>Access</h3>
    ${accessLine(a)}`;
}

// A server sharing its store with others: which one this is and what it drives.
function clusterLine(cluster) {
  if (!cluster) return "";
  return html`<h3>Shared store</h3>
    <div class="mb">
      <p>This server: ${cluster.address} (id ${cluster.server_id}) | Lease: ${cluster.lease_seconds}s</p>
      <p>Sessions driven here: ${cluster.driven} | Taken over from stopped servers:
        ${cluster.taken_over} | Requests forwarded to the servers driving them: ${cluster.forwarded}</p>
    </div>`;
}

function accessLine(access) {
  if (!access) return hint("The access check did not answer.");
  if (!access.token_required) return html`<p>Token required: No</p>`;
  return html`<div class="flex-row">
    <span>Token required: Yes | Signed in: ${yesNo(access.signed_in)} | Scopes:
      ${listOf(access.scopes).join(", ") || "-"}</span>
    <button class="warn" data-action="sign-out">Sign out</button>
  </div>`;
}

export async function signOutAction() {
  await API.signOut();
  Router.render();
}
