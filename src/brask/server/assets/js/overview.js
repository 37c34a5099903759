// The Analytics, Meta and Auth pages.
import { API } from "./api.js";
import { chartFigure, chartLibrary, drawChart } from "./charts.js";
import { COLOR, hint, later, loadingCard, showLoadFailure, statCard } from "./components.js";
import { formatCost, formatNumber, head, listOf, textOf, yesNo } from "./format.js";
import { fill, html } from "./markup.js";
import { TEXT } from "./texts.js";

// Sessions shown in the per-session charts: those that used the most.
const TOP_SESSIONS = 15;

export function renderAnalytics() {
  later(loadAnalytics, "an-charts");
  return html`<div class="card">
      <h2>Analytics</h2>
      <div id="an-content" class="stats-grid">${hint(TEXT.loading)}</div>
    </div>
    <div id="an-charts" class="chart-grid">${hint(TEXT.loading)}</div>`;
}

async function loadAnalytics() {
  const [o, tokens, costs, activity, interventions] = await Promise.all([
    API.getAnalyticsOverview(),
    API.getAnalyticsTokens(),
    API.getAnalyticsCosts(),
    API.getAnalyticsActivity(),
    API.getAnalyticsInterventions(),
  ]);
  fill("an-content", [
    statCard("Sessions", o.total_sessions ?? 0),
    statCard("Completed", o.completed ?? 0, COLOR.green),
    statCard("Running", o.running ?? 0, COLOR.yellow),
    statCard("Failed", o.failed ?? 0, COLOR.red),
    statCard("Tokens", formatNumber(o.total_tokens ?? 0)),
    statCard("Cost", formatCost(o.total_cost)),
    statCard("Avg health", `${Math.round((o.avg_health ?? 1) * 100)}%`, COLOR.green),
    statCard("Interventions", o.interventions_total ?? 0, COLOR.yellow),
  ]);

  const costOf = new Map(listOf(costs.costs).map((c) => [c.session_id, Number(c.cost) || 0]));
  const used = listOf(tokens.tokens)
    .filter((t) => t.reports_usage)
    .sort((a, b) => (Number(b.tokens) || 0) - (Number(a.tokens) || 0))
    .slice(0, TOP_SESSIONS);
  const hours = listOf(activity.hours);
  const hourLabel = (h) => textOf(h.hour).slice(0, 16).replace("T", " ");
  const categories = Object.entries(activity.issues_by_category || {});
  const kinds = listOf(interventions.interventions).map((k) => [textOf(k.kind), k.count]);

  const charts = [
    {
      id: "chart-session-usage",
      title: "Tokens and cost per session",
      summary: used.length
        ? `${used.length} sessions that reported usage`
        : "no session has reported usage",
      headers: ["Session", "Tokens", "Cost"],
      rows: used.map((t) => [head(t.session_id, 8), formatNumber(t.tokens), formatCost(costOf.get(t.session_id))]),
      type: "bar",
      labels: used.map((t) => head(t.session_id, 8)),
      series: [
        { label: "Tokens", data: used.map((t) => Number(t.tokens) || 0) },
        { label: "Cost ($)", data: used.map((t) => costOf.get(t.session_id) || 0), axis: "y2" },
      ],
    },
    {
      id: "chart-usage-time",
      title: "Tokens and cost over time (per hour, UTC)",
      summary: `${hours.length} hours`,
      headers: ["Hour", "Tokens", "Cost", "Sessions started"],
      rows: hours.map((h) => [hourLabel(h), formatNumber(h.tokens), formatCost(h.cost), h.sessions]),
      type: "line",
      labels: hours.map(hourLabel),
      series: [
        { label: "Tokens", data: hours.map((h) => Number(h.tokens) || 0) },
        { label: "Cost ($)", data: hours.map((h) => Number(h.cost) || 0), axis: "y2" },
      ],
    },
    {
      id: "chart-sessions-hour",
      title: "Sessions started per hour (UTC)",
      summary: `${hours.reduce((n, h) => n + (Number(h.sessions) || 0), 0)} sessions`,
      headers: ["Hour", "Sessions"],
      rows: hours.map((h) => [hourLabel(h), h.sessions]),
      type: "bar",
      labels: hours.map(hourLabel),
      series: [{ label: "Sessions", data: hours.map((h) => Number(h.sessions) || 0) }],
    },
    {
      id: "chart-issues",
      title: "Issues by category",
      summary: categories.length ? `${categories.length} categories` : "no issues found",
      headers: ["Category", "Issues"],
      rows: categories,
      type: "bar",
      labels: categories.map(([name]) => name),
      series: [{ label: "Issues", data: categories.map(([, count]) => count) }],
    },
    {
      id: "chart-interventions",
      title: "Interventions by kind",
      summary: kinds.length ? `${kinds.length} kinds` : "no interventions given",
      headers: ["Kind", "Interventions"],
      rows: kinds,
      type: "bar",
      labels: kinds.map(([name]) => name),
      series: [{ label: "Interventions", data: kinds.map(([, count]) => count) }],
    },
  ];
  fill(
    "an-charts",
    charts.map((c) => chartFigure(c.id, c.title, c.summary, c.headers, c.rows)),
  );
  try {
    const Chart = await chartLibrary();
    for (const c of charts) drawChart(Chart, c.id, c.type, c.labels, c.series);
  } catch (error) {
    // The tables still hold every figure.
    showLoadFailure(null, error);
  }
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
