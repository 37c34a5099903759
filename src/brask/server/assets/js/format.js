// Values from the server as text: missing members count as empty text, lists as empty lists.

export const textOf = (value) => (value == null ? "" : String(value));
export const head = (value, length) => textOf(value).slice(0, length);
export const listOf = (value) => (Array.isArray(value) ? value : []);
export const yesNo = (value) => (value ? "Yes" : "No");
export const formatNumber = (value) =>
  typeof value === "number" ? value.toLocaleString("en-US") : textOf(value);
export const reasonOf = (error) => (error && error.message) || textOf(error);

export function errorMessage(answer, otherwise) {
  const said = answer && typeof answer === "object" ? answer.error || answer.message : null;
  return textOf(said) || otherwise;
}

// Dollars with cents, and fractions of a cent where a session costs less.
export function formatCost(value) {
  const dollars = Number(value) || 0;
  if (dollars > 0 && dollars < 0.01) return "$" + dollars.toFixed(4);
  return "$" + dollars.toFixed(2);
}

// A time from the server as the reader's local date and time; "-" when there is none.
export function formatWhen(value) {
  const at = Date.parse(textOf(value));
  return Number.isNaN(at) ? "-" : new Date(at).toLocaleString();
}
