// The REST client: one call per route the page uses, each answering the parsed JSON body.
import { errorMessage } from "./format.js";

const API_BASE = "/api";
const TOKEN_PATH = "/v1/auth/token";

export const API = {
  // Asks the user for the token; the start-up puts the sign-in prompt here.
  onUnauthorized: () => {},

  async request(method, path, body) {
    const init = { method };
    if (method === "POST" || method === "PUT") {
      init.headers = { "Content-Type": "application/json" };
      if (body !== undefined) init.body = JSON.stringify(body);
    }
    const response = await fetch(API_BASE + path, init);
    const raw = await response.text();
    let answer;
    try {
      answer = JSON.parse(raw);
    } catch {
      // Client errors come as plain text; a route this server does not have answers with the
      // dashboard page itself.
      const type = response.headers.get("Content-Type") || "";
      let reason = `answered ${response.status} without JSON`;
      if (type.startsWith("text/plain") && raw) reason = raw;
      else if (type.startsWith("text/html")) reason = "not offered by this server";
      throw new Error(`${method} ${API_BASE}${path}: ${reason}`);
    }
    // Refused by the server's access rules: the call failed, and says why. For a missing or
    // invalid token the user is asked for it, once.
    if (response.status === 401 || response.status === 403) {
      if (response.status === 401 && path !== TOKEN_PATH) this.onUnauthorized();
      throw new Error(errorMessage(answer, `answered ${response.status}`));
    }
    return answer;
  },
  get(path) {
    return this.request("GET", path);
  },
  post(path, body) {
    return this.request("POST", path, body);
  },
  put(path, body) {
    return this.request("PUT", path, body);
  },
  del(path) {
    return this.request("DELETE", path);
  },

  createSession(task, agentType, preset) {
    return this.post("/v1/sessions", { task, agent_type: agentType, preset });
  },
  // `query`: the list's filters and page (URLSearchParams or a plain object), if any.
  listSessions(query) {
    const text = query ? new URLSearchParams(query).toString() : "";
    return this.get("/v1/sessions" + (text ? "?" + text : ""));
  },
  getSession(id) {
    return this.get("/v1/sessions/" + encodeURIComponent(id));
  },
  deleteSession(id) {
    return this.del("/v1/sessions/" + encodeURIComponent(id));
  },
  pauseSession(id) {
    return this.post("/v1/sessions/" + encodeURIComponent(id) + "/pause");
  },
  resumeSession(id) {
    return this.post("/v1/sessions/" + encodeURIComponent(id) + "/resume");
  },
  // The session's records, the newest `limit` of each.
  getSessionEvents(id, limit) {
    return this.get(`/v1/sessions/${encodeURIComponent(id)}/events?limit=${limit}`);
  },
  getSessionIssues(id, limit) {
    return this.get(`/v1/sessions/${encodeURIComponent(id)}/issues?limit=${limit}`);
  },
  getSessionInterventions(id, limit) {
    return this.get(`/v1/sessions/${encodeURIComponent(id)}/interventions?limit=${limit}`);
  },
  getHarness() {
    return this.get("/v1/harness");
  },
  getComplianceFrameworks() {
    return this.get("/v1/compliance/frameworks");
  },
  getComplianceReport(framework, sessionId) {
    const query = new URLSearchParams({ framework, session_id: sessionId });
    return this.get("/v1/compliance/report?" + query);
  },
  getSkills() {
    return this.get("/v1/skills");
  },
  composeSkills(skills) {
    return this.post("/v1/skills/compose", { skills });
  },
  getMcpServers() {
    return this.get("/v1/mcp/servers");
  },
  addMcpServer(name, transport, endpoint) {
    return this.post("/v1/mcp/servers", { name, transport, endpoint });
  },
  discoverMcp() {
    return this.get("/v1/mcp/discover");
  },
  getAuthConfig() {
    return this.get("/v1/auth/config");
  },
  getExportConfigs() {
    return this.get("/v1/export/configs");
  },
  searchMarketplace(q) {
    return this.get("/v1/marketplace/search?q=" + encodeURIComponent(q || ""));
  },
  getCloudProviders() {
    return this.get("/v1/cloud/providers");
  },
  getAnalyticsOverview() {
    return this.get("/v1/analytics/overview");
  },
  // The analytics of the charts: usage and cost per session, health, and activity over time.
  getAnalyticsTokens() {
    return this.get("/v1/analytics/tokens");
  },
  getAnalyticsCosts() {
    return this.get("/v1/analytics/costs");
  },
  getAnalyticsInterventions() {
    return this.get("/v1/analytics/interventions");
  },
  getAnalyticsActivity() {
    return this.get("/v1/analytics/activity");
  },
  getWeaknesses() {
    return this.get("/v1/meta/weaknesses");
  },
  getApiKeys() {
    return this.get("/v1/admin/keys");
  },
  createApiKey(name, scopes) {
    return this.post("/v1/admin/keys", { name, scopes });
  },
  getQuotas() {
    return this.get("/v1/admin/quotas");
  },
  getHealth() {
    return this.get("/v1/health");
  },
  getStatus() {
    return this.get("/v1/status");
  },
  getReadiness() {
    return this.get("/v1/health/readiness");
  },
  // The server's token (or an API key) for its cookie; whether one is asked for; the cookie gone.
  signIn(token) {
    return this.post(TOKEN_PATH, { token });
  },
  getAccess() {
    return this.get(TOKEN_PATH);
  },
  signOut() {
    return this.del(TOKEN_PATH);
  },
};
