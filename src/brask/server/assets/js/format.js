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
