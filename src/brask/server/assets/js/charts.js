// Charts of the Analytics page, drawn with the charting library the server embeds (Debian's
// Chart.js, served as /js/vendor-chart.js and loaded on first use). Every chart has a title, a
// text alternative and the table of its figures behind it, for readers who cannot see it.
import { table } from "./components.js";
import { html } from "./markup.js";

const LIBRARY = "/js/vendor-chart.js";
const PALETTE = ["#60a5fa", "#4ade80", "#fbbf24", "#f87171", "#a78bfa", "#fb923c", "#38bdf8"];
const TEXT_COLOR = "#e8e9f3";
const GRID_COLOR = "rgba(160, 163, 189, 0.2)";

let loading = null;

// The library, loaded once; answers window.Chart.
export function chartLibrary() {
  if (window.Chart) return Promise.resolve(window.Chart);
  loading ??= new Promise((resolve, reject) => {
    const script = document.createElement("script");
    script.src = LIBRARY;
    script.onload = () => (window.Chart ? resolve(window.Chart) : reject(new Error("no chart")));
    script.onerror = () => {
      loading = null;
      reject(new Error("the charting library did not load"));
    };
    document.head.append(script);
  });
  return loading;
}

// A chart's place: title, canvas with its text alternative, and its table under "Table".
// `rows` are [label, value, ...] with `headers` naming the columns.
export function chartFigure(id, title, summary, headers, rows) {
  return html`<figure class="chart-card" aria-labelledby="${id}-title">
    <h3 id="${id}-title">${title}</h3>
    <div class="chart-box">
      <canvas id="${id}" role="img" aria-label="${title}: ${summary}"></canvas>
    </div>
    <details class="chart-table"><summary>Table</summary>
      ${table(headers, rows.map((row) => html`<tr>${row.map((cell) => html`<td>${cell}</td>`)}</tr>`), "No data")}
    </details>
  </figure>`;
}

// Draws a chart of `type` ("bar", "line") on the canvas `id` with one data set per series.
export function drawChart(Chart, id, type, labels, series) {
  const canvas = document.getElementById(id);
  if (!canvas) return null;
  Chart.getChart?.(canvas)?.destroy();
  const datasets = series.map((one, i) => ({
    label: one.label,
    data: one.data,
    yAxisID: one.axis || "y",
    backgroundColor: PALETTE[i % PALETTE.length],
    borderColor: PALETTE[i % PALETTE.length],
  }));
  const axis = (position, shown = true) => ({
    display: shown,
    position,
    beginAtZero: true,
    ticks: { color: TEXT_COLOR },
    grid: { color: GRID_COLOR },
  });
  const scales = { x: axis("bottom"), y: axis("left") };
  // A second scale on the right, without grid lines of its own over the first's.
  if (series.some((one) => one.axis === "y2")) {
    scales.y2 = axis("right");
    scales.y2.grid = { drawOnChartArea: false };
  }
  return new Chart(canvas, {
    type,
    data: { labels, datasets },
    options: {
      animation: false,
      responsive: true,
      maintainAspectRatio: false,
      plugins: { legend: { labels: { color: TEXT_COLOR } } },
      scales,
    },
  });
}
