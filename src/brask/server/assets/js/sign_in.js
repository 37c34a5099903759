// Sign-in: shown over the page when the server asks for its token. The token goes to the server
// once and comes back as an HttpOnly cookie; the page keeps nothing of it.
import { API } from "./api.js";
import { hint } from "./components.js";
import { reasonOf } from "./format.js";
import { byId, html, markupOf } from "./markup.js";
import { TEXT } from "./texts.js";

export const SignIn = {
  // What to do once signed in: ask again for everything that was refused.
  onSignedIn: () => {},

  ask() {
    if (byId("sign-in")) return;
    const prompt = html`<div id="sign-in" class="sign-in" role="dialog" aria-modal="true"
        aria-labelledby="sign-in-title">
      <form class="card sign-in-card" data-sign-in>
        <h2 id="sign-in-title">Access token</h2>
        ${hint(TEXT.signInHint)}
        <input id="sign-in-token" type="password" autocomplete="off" placeholder="Token"
          aria-label="Token">
        <div class="flex-row"><button type="submit">Sign in</button></div>
        <p id="sign-in-error" class="sign-in-error" role="alert"></p>
      </form>
    </div>`;
    document.body.insertAdjacentHTML("beforeend", markupOf(prompt));
    byId("sign-in-token").focus();
  },

  async submit() {
    const token = byId("sign-in-token").value.trim();
    if (!token) return;
    try {
      await API.signIn(token);
    } catch (error) {
      byId("sign-in-error").textContent = reasonOf(error);
      return;
    }
    byId("sign-in").remove();
    this.onSignedIn();
  },
};

export function listenForSignIn() {
  document.addEventListener("submit", (event) => {
    if (!event.target.matches("[data-sign-in]")) return;
    event.preventDefault();
    SignIn.submit();
  });
}
