// The Skills, MCP, Export, Marketplace and Cloud pages.
import { API } from "./api.js";
import { hint, later, loadingCard, table } from "./components.js";
import { listOf, textOf } from "./format.js";
import { byId, fill, html, markupOf } from "./markup.js";
import { Router } from "./router.js";
import { TEXT } from "./texts.js";

export function renderSkills() {
  return loadingCard("Skills", "sk-content", "grid-2", async () => {
    const skills = listOf((await API.getSkills()).skills);
    const cards = skills.map(
      (s) => html`<div class="card">
        <h2>${s.name} <small>v${s.version}</small></h2>
        <p>${s.description}</p>
        <p class="hint">
          Obs: ${listOf(s.observers).join(", ")} | Det: ${listOf(s.detectors).join(", ")}
        </p>
      </div>`,
    );
    return cards.length ? cards : hint("No skills");
  });
}

export function renderMcp() {
  later(async () => {
    const servers = listOf((await API.getMcpServers()).servers);
    const rows = servers.map(
      (s) => html`<tr><td>${s.name}</td><td>${s.transport}</td><td>${s.endpoint}</td></tr>`,
    );
    const list = byId("mcp-list");
    const drawn = table(["Name", "Transport", "Endpoint"], rows, "No servers", "mcp-list");
    if (list) list.outerHTML = markupOf(drawn);
  }, "mcp-list");
  return html`<div class="card">
    <h2>MCP Servers</h2>
    <div class="flex-row mb">
      <input id="mcpn" placeholder="Name" aria-label="Name" data-enter="add-mcp">
      <select id="mcpt" aria-label="Transport">
        <option value="stdio">stdio</option>
        <option value="sse">sse</option>
        <option value="http">http</option>
      </select>
      <input id="mcpe" placeholder="Endpoint" aria-label="Endpoint" data-enter="add-mcp">
      <button data-action="add-mcp">Add</button>
    </div>
    <table id="mcp-list"><tbody><tr><td class="hint">${TEXT.loading}</td></tr></tbody></table>
  </div>`;
}

export async function addMcp() {
  const name = byId("mcpn").value.trim();
  if (!name) return;
  await API.addMcpServer(name, byId("mcpt").value, byId("mcpe").value.trim());
  Router.render();
}

export function renderExport() {
  return loadingCard("Export Targets", "ex-content", "grid-3", async () => {
    const configs = listOf((await API.getExportConfigs()).configs);
    return configs.map(
      (c) => html`<div class="card">
        <h2>${c.target}</h2>
        <p>Enabled: ${textOf(c.enabled)}</p>
      </div>`,
    );
  });
}

export function renderMarketplace() {
  return html`<div class="card">
    <h2>Marketplace</h2>
    <div class="flex-row mb">
      <input id="mq" placeholder="Search..." aria-label="Search" data-enter="search-marketplace">
      <button data-action="search-marketplace">Search</button>
    </div>
    <div id="mkt-r">${hint("Registry connection needed")}</div>
  </div>`;
}

export async function searchMarketplaceAction() {
  const answer = await API.searchMarketplace(byId("mq").value);
  fill("mkt-r", html`<p>Results: ${answer.total ?? 0}</p>`);
}

export function renderCloud() {
  return loadingCard("Cloud", "cl-content", "grid-3", async () => {
    const providers = listOf((await API.getCloudProviders()).providers);
    return providers.map(
      (p) => html`<div class="card">
        <h2>${textOf(p.name).toUpperCase()}</h2>
        <p>Status: ${p.status}</p>
        <p>Regions: ${listOf(p.regions).join(", ")}</p>
      </div>`,
    );
  });
}
