// Actions: buttons and links carry data-action; inputs carry data-enter for the Enter key and
// data-change for a changed value (selects, check boxes).
import { errorCard } from "./components.js";
import { reasonOf } from "./format.js";
import { byId, html, markupOf } from "./markup.js";

// A failed action says why at the top of the page, replacing the previous such notice.
function runAction(actions, name, element) {
  const action = actions.get(name);
  if (!action) return false;
  Promise.resolve()
    .then(() => action(element))
    .catch((error) => {
      console.warn(`dashboard: ${name} failed:`, error);
      const content = byId("content");
      content.querySelector(":scope > .action-error")?.remove();
      const notice = html`<div class="action-error">${errorCard(reasonOf(error))}</div>`;
      content.insertAdjacentHTML("afterbegin", markupOf(notice));
    });
  return true;
}

// `actions` maps an action's name to its function, which is given the element.
export function listenForActions(actions) {
  document.addEventListener("click", (event) => {
    const element = event.target.closest("[data-action]");
    if (element && runAction(actions, element.dataset.action, element)) event.preventDefault();
  });

  document.addEventListener("change", (event) => {
    const element = event.target.closest?.("[data-change]");
    if (element) runAction(actions, element.dataset.change, element);
  });

  document.addEventListener("keydown", (event) => {
    const element = event.target.closest?.("[data-enter]");
    if (event.key === "Enter" && element && runAction(actions, element.dataset.enter, element)) {
      event.preventDefault();
    }
  });
}
