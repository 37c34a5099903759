// The Analytics, Meta and Auth pages.
import { API } from "./api.js";
import { COLOR, hint, loadingCard, statCard } from "./components.js";
import { listOf, yesNo } from "./format.js";
import { html } from "./markup.js";

export function renderAnalytics() {
  return loadingCard("Analytics", "an-content", "stats-grid", async () => {
    const o = await API.getAnalyticsOverview();
    return [
      statCard("Sessions", o.total_sessions ?? 0),
      statCard("Completed", o.completed ?? 0, COLOR.green),
      statCard("Running", o.running ?? 0, COLOR.yellow),
      statCard("Failed", o.failed ?? 0, COLOR.red),
    ];
  });
}

export function renderMeta() {
  return loadingCard("Meta-Harness", "mt-content", "", async () => {
    const answer = await API.getWeaknesses();
    return [html`<p>Weaknesses: ${answer.total ?? 0}</p>`, hint("Needs 20+ completed sessions.")];
  });
}

export function renderAuth() {
  return loadingCard("Authentication", "au-content", "", async () => {
    const config = await API.getAuthConfig();
    const sso = yesNo(config.sso);
    const mfa = yesNo(config.mfa_required);
    const providers = listOf(config.providers).join(", ");
    return html`<p>SSO: ${sso} | MFA: ${mfa} | Providers: ${providers}</p>`;
  });
}
