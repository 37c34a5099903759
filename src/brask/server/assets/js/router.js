// Router: one renderer per page name, chosen by the URL fragment (#page or #page?query).
import { errorCard } from "./components.js";
import { reasonOf, textOf } from "./format.js";
import { byId, html, markupOf } from "./markup.js";

export const Router = {
  renderers: new Map(),

  // Called with the page name once a page is on screen (the live page follows its session).
  onRendered: () => {},

  register(page, renderer) {
    this.renderers.set(page, renderer);
  },

  navigate(page) {
    window.location.hash = page;
  },

  current() {
    const fragment = window.location.hash.replace(/^#/, "");
    return fragment.split("?")[0] || "run";
  },

  param(name) {
    const fragment = window.location.hash;
    const start = fragment.indexOf("?");
    return start < 0 ? null : new URLSearchParams(fragment.slice(start + 1)).get(name);
  },

  init() {
    window.addEventListener("hashchange", () => this.render());
    this.render();
  },

  render() {
    // An unknown page shows Run, and its tab is the one marked.
    const page = this.renderers.has(this.current()) ? this.current() : "run";
    for (const link of document.querySelectorAll("#nav-tabs a")) {
      link.classList.toggle("active", link.getAttribute("href") === "#" + page);
    }
    const renderer = this.renderers.get(page);
    let markup = html`<div class="card"><h2>404</h2></div>`;
    if (renderer) {
      try {
        markup = renderer();
      } catch (error) {
        console.error("dashboard: page failed to draw:", error);
        markup = errorCard(reasonOf(error));
      }
    }
    byId("content").innerHTML = markupOf(markup);
    this.onRendered(page);
  },
};

// The link to a session's live page.
export const liveHref = (id) => "#live?id=" + encodeURIComponent(textOf(id));
