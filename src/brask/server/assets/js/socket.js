// Live connection: subscribes on open, hands each JSON message to the handler, and reconnects
// after an unexpected close. A socket closed by disconnect() stays closed.
import { TEXT } from "./texts.js";

const RECONNECT_MS = 3000;

export const WS = {
  socket: null,
  sessionId: null,
  onEvent: null,
  onState: null,
  reconnectTimer: null,

  connect(sessionId, onEvent, onState) {
    this.disconnect();
    this.sessionId = sessionId;
    this.onEvent = onEvent;
    this.onState = onState || null;
    const scheme = window.location.protocol === "https:" ? "wss" : "ws";
    const socket = new WebSocket(`${scheme}://${window.location.host}/ws`);
    this.socket = socket;
    socket.onopen = () => {
      socket.send(JSON.stringify({ action: "subscribe", session_id: sessionId }));
      if (this.onState) this.onState(TEXT.liveConnected);
    };
    socket.onmessage = (message) => {
      let data;
      try {
        data = JSON.parse(message.data);
      } catch {
        return; // not JSON: dropped
      }
      onEvent(data);
    };
    socket.onclose = () => {
      if (this.socket !== socket) return; // replaced or closed on purpose
      this.socket = null;
      if (this.onState) this.onState(TEXT.liveReconnecting);
      const again = () => this.connect(sessionId, onEvent, onState);
      this.reconnectTimer = setTimeout(again, RECONNECT_MS);
    };
  },

  disconnect() {
    clearTimeout(this.reconnectTimer);
    this.reconnectTimer = null;
    const socket = this.socket;
    this.socket = null;
    if (socket) socket.close();
  },

  // Sends a request on the open socket; answers whether it went out.
  send(action, sid) {
    if (!this.socket || this.socket.readyState !== WebSocket.OPEN) return false;
    this.socket.send(JSON.stringify({ action, session_id: sid || this.sessionId }));
    return true;
  },
};
