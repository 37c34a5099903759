// Approvals: tool calls the server holds until a person approves or denies them. The tab's count
// and the Approvals page follow the server's list; the live page shows its own session's calls.
// A held call waits a few tens of seconds at most, so the list is read every second.
import { API } from "./api.js";
import { hint, later } from "./components.js";
import { formatWhen, listOf, textOf } from "./format.js";
import { byId, fill, html } from "./markup.js";
import { liveHref, Router } from "./router.js";

const POLL_MS = 1000;
const TITLE = document.title;

const Approvals = {
  pending: [],
  timer: null,
};

export function renderApprovals() {
  later(() => showApprovals());
  return html`<div class="card">
    <h2>Approvals</h2>
    <p class="hint approval-list-hint">Tool calls waiting for a person. Approve lets the call run; Deny refuses it and
      tells the agent your reason. A call nobody answers in time goes back to the agent's own
      terminal.</p>
    <div id="approval-list">${hint("Loading...")}</div>
  </div>`;
}

// The panel of one session's waiting calls on its live page.
export function liveApprovalsPanel() {
  return html`<div id="live-approvals" class="approvals-live"></div>`;
}

// Reads the list every POLL_MS from start-up on.
export function watchApprovals() {
  const poll = async () => {
    let wait = POLL_MS;
    try {
      const answer = await API.get("/v1/approvals");
      if (!answer.error) {
        Approvals.pending = listOf(answer.approvals);
        showApprovals();
      }
    } catch (error) {
      // Not signed in yet, or the server is away: ask less often meanwhile.
      console.warn("dashboard: approvals not read:", error);
      wait = POLL_MS * 5;
    } finally {
      Approvals.timer = setTimeout(poll, wait);
    }
  };
  poll();
}

export async function answerApprovalAction(element) {
  const id = element.dataset.id;
  const decision = element.dataset.decision;
  const card = element.closest(".approval");
  const reason = card?.querySelector(".approval-reason")?.value || "";
  for (const button of card?.querySelectorAll("button") || []) button.disabled = true;
  const answer = await API.post(`/v1/approvals/${encodeURIComponent(id)}`, { decision, reason });
  // Answered here or not (settled meanwhile, timed out), the call no longer waits.
  Approvals.pending = Approvals.pending.filter((approval) => approval.id !== id);
  showApprovals();
  if (answer.error) throw new Error(answer.error);
}

function showApprovals() {
  const count = Approvals.pending.length;
  const badge = byId("approvals-count");
  if (badge) {
    badge.textContent = count ? String(count) : "";
    badge.hidden = count === 0;
  }
  document.title = count ? `(${count}) ${TITLE}` : TITLE;
  update("approval-list", Approvals.pending, "No tool call is waiting.");
  const liveSession = Router.current() === "live" ? Router.param("id") : null;
  if (liveSession !== null) {
    const own = Approvals.pending.filter((approval) => approval.session_id === liveSession);
    update("live-approvals", own, null);
  }
}

// Keeps the cards already shown (and any reason being typed), adds new ones, drops settled ones.
function update(containerId, approvals, emptyText) {
  const container = byId(containerId);
  if (!container) return;
  const wanted = new Set(approvals.map((approval) => approval.id));
  for (const card of container.querySelectorAll(".approval")) {
    if (!wanted.has(card.dataset.id)) card.remove();
  }
  container.querySelector(":scope > .hint")?.remove();
  const shown = new Set([...container.querySelectorAll(".approval")].map((c) => c.dataset.id));
  for (const approval of approvals) {
    if (!shown.has(textOf(approval.id))) {
      container.insertAdjacentHTML("beforeend", String(approvalCard(approval)));
    }
  }
  for (const left of container.querySelectorAll(".approval-left")) {
    left.textContent = secondsLeft(left.dataset.deadline);
  }
  if (!approvals.length && emptyText) fill(containerId, hint(emptyText));
}

function secondsLeft(deadline) {
  const left = Math.max(0, Math.round((Date.parse(deadline) - Date.now()) / 1000));
  return Number.isFinite(left) ? `${left} s left` : "";
}

function approvalCard(approval) {
  const id = textOf(approval.id);
  const session = textOf(approval.session_id);
  return html`<div class="approval" data-id="${id}">
    <div class="approval-head">
      <span class="badge badge-paused">waiting</span>
      <strong class="approval-tool">${textOf(approval.tool_name)}</strong>
      <span class="hint">session <a href="${liveHref(session)}">${session}</a>,
        since ${formatWhen(approval.created_at)},
        <span class="approval-left" data-deadline="${textOf(approval.deadline)}">${secondsLeft(
          approval.deadline,
        )}</span></span>
    </div>
    <p class="approval-why">${textOf(approval.reason)}</p>
    <pre class="approval-arguments">${textOf(approval.arguments)}</pre>
    <div class="flex-row">
      <input class="approval-reason" type="text" maxlength="4096"
        placeholder="Reason (optional; the agent is told)" aria-label="Reason">
      <button class="success" data-action="answer-approval" data-decision="approve"
        data-id="${id}">Approve</button>
      <button class="danger" data-action="answer-approval" data-decision="deny"
        data-id="${id}">Deny</button>
    </div>
  </div>`;
}
