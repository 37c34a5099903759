// Budget bars for the live page: what a session spent against its limits, and the day's spend
// across all sessions. Drawn only for a session that has a budget.
import { API } from "./api.js";
import { listOf } from "./format.js";
import { fill, html } from "./markup.js";

export const BUDGET_BARS_ID = "budget-bars";

// The place the bars go; empty until the session's record is read.
export function budgetBars() {
  return html`<div id="${BUDGET_BARS_ID}"></div>`;
}

const UNPRICED = "Not in the price table (counted by tokens only):";

const dollars = (value) => "$" + (Number(value) || 0).toFixed(2);

function bar(label, spent, limit, shown) {
  const share = limit > 0 ? Math.min(1, spent / limit) : 0;
  const width = Math.round(share * 100);
  let color = "gauge-green";
  if (share >= 1) color = "gauge-red";
  else if (share > 0.8) color = "gauge-orange";
  else if (share > 0.5) color = "gauge-yellow";
  return html`<div class="gauge">
    <div class="gauge-label">${label}: ${shown}</div>
    <div class="gauge-bar"><div class="gauge-fill ${color}" style="width: ${width}%"></div></div>
  </div>`;
}

// Reads session `id` and draws its budget; nothing for a session without one.
export async function refreshBudgetBars(id) {
  const session = await API.getSession(id);
  const budget = session && typeof session.budget === "object" ? session.budget : null;
  if (!budget) {
    fill(BUDGET_BARS_ID, "");
    return;
  }
  const bars = [];
  if (budget.limit_usd != null) {
    bars.push(
      bar("Budget", budget.spent_usd, budget.limit_usd,
        `${dollars(budget.spent_usd)} of ${dollars(budget.limit_usd)}`),
    );
  }
  if (budget.limit_tokens != null) {
    bars.push(
      bar("Tokens", budget.tokens, budget.limit_tokens,
        `${budget.tokens} of ${budget.limit_tokens}`),
    );
  }
  if (budget.daily_limit_usd != null) {
    bars.push(
      bar("Today (all sessions)", budget.daily_spent_usd, budget.daily_limit_usd,
        `${dollars(budget.daily_spent_usd)} of ${dollars(budget.daily_limit_usd)}`),
    );
  }
  const unpriced = listOf(budget.unpriced_models);
  fill(
    BUDGET_BARS_ID,
    html`<h3>Budget</h3>
      ${bars}
      ${budget.stopped ? html`<p class="hint">Stopped by its budget: resume to go on.</p>` : ""}
      ${unpriced.length
        ? html`<p class="hint">${UNPRICED} ${unpriced.join(", ")}</p>`
        : ""}`,
  );
}
