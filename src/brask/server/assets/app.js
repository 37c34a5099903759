// The dashboard client: pages rendered into #content by URL fragment, a REST client for /api and a
// WebSocket that follows one session live. Plain browser JavaScript modules, no build step, no
// library: the plumbing (markup, REST client, socket, router, actions) and the pages live in
// /js/, and this entry puts them together.
//
// Every text that comes from the server, the URL or the user reaches the page as text: markup is
// built only through the `html` template tag (js/markup.js), which escapes whatever it
// interpolates, and live lines are set with textContent.
import { listenForActions } from "./js/actions.js";
import { API } from "./js/api.js";
import { byId } from "./js/markup.js";
import { Router } from "./js/router.js";
import { listenForSignIn, SignIn } from "./js/sign_in.js";
import { TEXT } from "./js/texts.js";
import { createKeyAction, renderAdmin } from "./js/admin.js";
import { addAlertRuleAction, removeAlertRuleAction, renderAlerts } from "./js/alerts.js";
import { answerApprovalAction, renderApprovals, watchApprovals } from "./js/approvals.js";
import { generateReport, renderAudit, renderCompliance } from "./js/compliance.js";
import { filterLiveAction, followSession, renderLive, requestFromLive } from "./js/live.js";
import { renderAnalytics, renderAuth, renderMeta } from "./js/overview.js";
import { dryRun, loadHarnessChoices, renderRun, runWithHarness } from "./js/run.js";
import {
  addMcp,
  renderCloud,
  renderExport,
  renderMarketplace,
  renderMcp,
  renderSkills,
  searchMarketplaceAction,
} from "./js/services.js";
import { deleteSessionAction, filterSessionsAction, renderSessions } from "./js/sessions.js";
import { renderSettings, signOutAction } from "./js/settings.js";

// What the buttons and links (data-action) and the inputs (data-enter) do.
const ACTIONS = new Map([
  ["run", runWithHarness],
  ["dry-run", dryRun],
  ["delete-session", deleteSessionAction],
  ["filter-sessions", filterSessionsAction],
  ["ws-pause", () => requestFromLive("pause")],
  ["ws-resume", () => requestFromLive("resume")],
  ["filter-live", filterLiveAction],
  ["generate-report", generateReport],
  ["add-mcp", addMcp],
  ["search-marketplace", searchMarketplaceAction],
  ["create-key", createKeyAction],
  ["sign-out", signOutAction],
  ["add-alert-rule", addAlertRuleAction],
  ["remove-alert-rule", removeAlertRuleAction],
  ["answer-approval", answerApprovalAction],
]);

const PAGES = [
  ["run", renderRun],
  ["sessions", renderSessions],
  ["live", renderLive],
  ["audit", renderAudit],
  ["compliance", renderCompliance],
  ["skills", renderSkills],
  ["mcp", renderMcp],
  ["export", renderExport],
  ["marketplace", renderMarketplace],
  ["cloud", renderCloud],
  ["analytics", renderAnalytics],
  ["meta", renderMeta],
  ["auth", renderAuth],
  ["admin", renderAdmin],
  ["settings", renderSettings],
  ["alerts", renderAlerts],
  ["approvals", renderApprovals],
];

function checkServer() {
  const dot = byId("server-status");
  const show = (text, className) => {
    dot.textContent = text;
    dot.classList.remove("status-ok", "status-err");
    dot.classList.add(className);
  };
  API.getHealth().then(
    () => show(TEXT.serverOk, "status-ok"),
    () => show(TEXT.serverErr, "status-err"),
  );
}

function start() {
  for (const [page, renderer] of PAGES) Router.register(page, renderer);
  Router.onRendered = followSession;
  API.onUnauthorized = () => SignIn.ask();
  SignIn.onSignedIn = refreshAll;
  listenForSignIn();
  listenForActions(ACTIONS);
  checkServer();
  Router.init();
  loadHarnessChoices();
  watchApprovals();
}

// After signing in: everything that was refused is asked again.
function refreshAll() {
  checkServer();
  Router.render();
  loadHarnessChoices();
}

start();
