// Charts of one server's last hour: CPU, disk and waits. Each function takes
// the server's map key and the id of the element to draw into, fetches the
// chart data once and draws it with Chart.js (the page reloads itself to
// show newer data). When a chart is complete its canvas gets the attribute
// data-loaded; a failed fetch sets data-error instead.
(function (global) {
  "use strict";

  var HOUR_BEFORE_MS = 3660000;
  var MINUTE_AFTER_MS = 60000;
  var COLORS = {
    blue: "rgb(54, 126, 189)",
    grey: "rgb(150, 150, 150)",
    orange: "rgb(230, 126, 34)",
    green: "rgb(39, 155, 90)",
    red: "rgb(200, 60, 60)",
    purple: "rgb(128, 90, 170)"
  };
  var WAIT_COLORS = [COLORS.purple, COLORS.green, COLORS.orange, COLORS.red, COLORS.blue];

  function fade(rgb, alpha) {
    return rgb.replace("rgb(", "rgba(").replace(")", ", " + alpha + ")");
  }

  // A canvas inside the element; the element sets the height (tolvane.css).
  function canvasIn(elementId) {
    var area = document.getElementById(elementId);
    if (!area) return null;
    area.innerHTML = "";
    var canvas = document.createElement("canvas");
    area.appendChild(canvas);
    return canvas;
  }

  function timeAxis() {
    // Times are shown in the browser's local time (the date adapter's
    // default): the last hour and a minute, up to a minute from now.
    var now = Date.now();
    return {
      type: "time",
      min: now - HOUR_BEFORE_MS,
      max: now + MINUTE_AFTER_MS,
      time: {
        unit: "minute",
        stepSize: 10,
        tooltipFormat: "yyyy-MM-dd HH:mm:ss",
        displayFormats: { minute: "HH:mm", hour: "HH:mm" }
      },
      title: { display: true, text: "Time" },
      ticks: { maxRotation: 0, autoSkip: true }
    };
  }

  function valueAxis(title, extra) {
    var axis = { type: "linear", position: "left", beginAtZero: true, min: 0 };
    if (title) axis.title = { display: true, text: title };
    for (var k in extra) axis[k] = extra[k];
    return axis;
  }

  function rightAxis(extra) {
    var axis = {
      type: "linear",
      position: "right",
      beginAtZero: true,
      min: 0,
      grid: { drawOnChartArea: false }
    };
    for (var k in extra) axis[k] = extra[k];
    return axis;
  }

  function lonePointRadius(ctx) {
    var data = ctx.dataset && ctx.dataset.data;
    if (!data) return 0;
    var shown = 0;
    for (var i = 0; i < data.length && shown < 2; i++) {
      if (data[i] && data[i].y !== null && data[i].y !== undefined) shown++;
    }
    return shown === 1 ? 3 : 0;
  }

  function baseOptions(title, scales, units) {
    return {
      responsive: true,
      maintainAspectRatio: false,
      animation: false,
      interaction: { mode: "index", intersect: false },
      // No markers, except on a lone point, which no line could show.
      elements: { point: { radius: lonePointRadius, hoverRadius: 3 } },
      scales: scales,
      plugins: {
        title: { display: true, text: title },
        legend: { display: true, position: "bottom", labels: { boxWidth: 12 } },
        tooltip: {
          callbacks: {
            label: function (item) {
              var unit = units[item.dataset.label] || "";
              return item.dataset.label + ": " + item.formattedValue + unit;
            }
          }
        }
      }
    };
  }

  function points(series) {
    return series && series.data ? series.data : [];
  }

  function area(label, data, color, extra) {
    var ds = {
      label: label,
      data: data,
      borderColor: color,
      backgroundColor: fade(color, 0.45),
      borderWidth: 1,
      fill: "origin",
      tension: 0
    };
    for (var k in extra) ds[k] = extra[k];
    return ds;
  }

  function smoothLine(label, data, color, extra) {
    var ds = {
      label: label,
      data: data,
      borderColor: color,
      backgroundColor: color,
      borderWidth: 2,
      fill: false,
      tension: 0.4,
      cubicInterpolationMode: "monotone"
    };
    for (var k in extra) ds[k] = extra[k];
    return ds;
  }

  function fetchSeries(kind, key, canvas, draw) {
    fetch("/api/" + kind + "/" + encodeURIComponent(key), { cache: "no-store" })
      .then(function (r) {
        if (!r.ok) throw new Error(kind + ": " + r.status);
        return r.json();
      })
      .then(function (answer) {
        draw(answer && answer.series ? answer.series : []);
      })
      .catch(function (e) {
        canvas.setAttribute("data-error", String(e && e.message ? e.message : e));
      });
  }

  function done(canvas) {
    canvas.setAttribute("data-loaded", "1");
  }

  function GenerateCpuChart(key, elementId) {
    var canvas = canvasIn(elementId);
    if (!canvas) return;
    fetchSeries("cpu", key, canvas, function (series) {
      if (series.length < 3) {
        canvas.setAttribute("data-error", "cpu: fewer than three series");
        return;
      }
      var options = baseOptions(
        "CPU Usage & Activity",
        {
          x: timeAxis(),
          y: valueAxis("CPU Usage", {
            max: 100,
            stacked: true,
            ticks: {
              callback: function (v) {
                return v + "%";
              }
            }
          }),
          y1: rightAxis({})
        },
        { "Other CPU": "%", "SQL CPU": "%" }
      );
      new Chart(canvas, {
        type: "line",
        data: {
          datasets: [
            area("Other CPU", points(series[0]), COLORS.grey, { fill: "stack", stack: "cpu" }),
            area("SQL CPU", points(series[1]), COLORS.blue, { fill: "stack", stack: "cpu" }),
            smoothLine("Batches / sec", points(series[2]), COLORS.orange, { yAxisID: "y1" })
          ]
        },
        options: options
      });
      done(canvas);
    });
  }

  function GenerateDiskChart(key, elementId) {
    var canvas = canvasIn(elementId);
    if (!canvas) return;
    fetchSeries("disk", key, canvas, function (series) {
      var options = baseOptions(
        "Disk Usage",
        { x: timeAxis(), y: valueAxis("MB per Second", {}), y1: rightAxis({}) },
        { "MB Read/sec": " MB/s", "MB Written/sec": " MB/s", "Page Life Expectency (sec)": " s" }
      );
      new Chart(canvas, {
        type: "line",
        data: {
          datasets: [
            area("MB Read/sec", points(series[0]), COLORS.blue, {}),
            smoothLine("MB Written/sec", points(series[1]), COLORS.red, {}),
            smoothLine("Page Life Expectency (sec)", points(series[2]), COLORS.green, {
              yAxisID: "y1"
            })
          ]
        },
        options: options
      });
      done(canvas);
    });
  }

  function GenerateWaitChart(key, elementId) {
    var canvas = canvasIn(elementId);
    if (!canvas) return;
    var options = baseOptions(
      "Server Waits",
      {
        x: timeAxis(),
        y: valueAxis("Total Wait Time (sec)", { stacked: true }),
        // The right-hand axis repeats the left one.
        y1: rightAxis({
          afterDataLimits: function (scale) {
            var left = scale.chart.scales.y;
            if (left) {
              scale.min = left.min;
              scale.max = left.max;
            }
          }
        })
      },
      {}
    );
    options.plugins.tooltip.callbacks.label = function (item) {
      return item.dataset.label + ": " + item.formattedValue + " s";
    };
    var chart = new Chart(canvas, { type: "line", data: { datasets: [] }, options: options });
    fetchSeries("waits", key, canvas, function (series) {
      for (var i = 0; i < series.length; i++) {
        var color = WAIT_COLORS[i % WAIT_COLORS.length];
        chart.data.datasets.push(
          area(series[i].name, points(series[i]), color, { fill: "stack", stack: "waits" })
        );
      }
      chart.update();
      done(canvas);
    });
  }

  global.GenerateCpuChart = GenerateCpuChart;
  global.GenerateDiskChart = GenerateDiskChart;
  global.GenerateWaitChart = GenerateWaitChart;
})(window);
