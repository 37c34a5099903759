// Markup: `html` escapes every interpolated value unless it is markup made by `html` itself, so
// text from the server, the URL or the user reaches the page as text.

class Markup {
  constructor(text) {
    this.text = text;
  }
  toString() {
    return this.text;
  }
}

const ESCAPES = { "&": "&amp;", "<": "&lt;", ">": "&gt;", '"': "&quot;", "'": "&#39;" };

function escapeText(value) {
  return String(value ?? "").replace(/[&<>"']/g, (c) => ESCAPES[c]);
}

export function markupOf(value) {
  if (value instanceof Markup) return value.text;
  if (Array.isArray(value)) return value.map(markupOf).join("");
  return escapeText(value);
}

export function html(strings, ...values) {
  let text = strings[0];
  values.forEach((value, i) => {
    text += markupOf(value) + strings[i + 1];
  });
  return new Markup(text);
}

export const byId = (id) => document.getElementById(id);

// Replaces the content of an element if it is still on screen; a page left meanwhile is skipped.
export function fill(id, markup) {
  const element = byId(id);
  if (element) element.innerHTML = markupOf(markup);
  return element;
}
