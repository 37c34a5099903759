// The Audit and Compliance pages.
import { API } from "./api.js";
import { errorCard, later, showLoadFailure, table } from "./components.js";
import { errorMessage, head, listOf, reasonOf } from "./format.js";
import { byId, fill, html } from "./markup.js";
import { TEXT } from "./texts.js";

export function renderAudit() {
  return html`<div class="card">
    <h2>Audit Explorer</h2>
    <p>Browse sessions from <a href="#sessions">Sessions</a>.</p>
  </div>`;
}

const ANY_SESSION = html`<option value="">Select...</option>`;

export function renderCompliance() {
  later(loadComplianceChoices);
  return html`<div class="card">
    <h2>Compliance Reports</h2>
    <div class="flex-row mb">
      <select id="fw-select" aria-label="Framework"></select>
      <select id="cs-session" aria-label="Session">${ANY_SESSION}</select>
      <button data-action="generate-report">Generate</button>
    </div>
    <div id="cr-result"></div>
  </div>`;
}

async function loadComplianceChoices() {
  const frameworks = API.getComplianceFrameworks()
    .then((answer) => {
      const option = (f) => html`<option value="${f.id}">${f.name}</option>`;
      fill("fw-select", listOf(answer.frameworks).map(option));
    })
    .catch((error) => showLoadFailure("cr-result", error));
  const sessions = API.listSessions().then((answer) => {
    const options = listOf(answer.sessions).map(
      (s) => html`<option value="${s.id}">${head(s.id, 8)} - ${head(s.task, 30)}</option>`,
    );
    fill("cs-session", [ANY_SESSION, options]);
  });
  await Promise.allSettled([frameworks, sessions]);
}

export async function generateReport() {
  const framework = byId("fw-select").value;
  const sessionId = byId("cs-session").value || "unknown";
  let report;
  try {
    report = await API.getComplianceReport(framework, sessionId);
    if (!Array.isArray(report?.checks)) throw new Error(errorMessage(report, TEXT.noAnswer));
  } catch (error) {
    fill("cr-result", errorCard(reasonOf(error)));
    return;
  }
  const rows = report.checks.map((result) => {
    const check = result?.check ?? {};
    const passed = Boolean(result?.passed);
    return html`<tr>
      <td>${check.id}</td>
      <td>${check.requirement}</td>
      <td class="${passed ? "pass" : "fail"}">${passed ? "PASS" : "FAIL"}</td>
    </tr>`;
  });
  fill(
    "cr-result",
    html`<div class="card">
      <h2>Report: ${report.framework || framework}</h2>
      <p class="mb">Compliant: <b>${report.overall_compliant ? "YES" : "NO"}</b></p>
      ${table(["ID", "Requirement", "Passed"], rows, "No checks")}
    </div>`,
  );
}
