// Draws the report from the JSON in #report-data: the summary, the table
// of files and, for the file chosen, its section map. Every text from the
// data goes into the page through textContent, never as markup.
(function () {
  'use strict';

  var TOP = 12; // categories a chart shows before "others"
  var COLUMNS = [
    { key: 'path', label: 'Path' },
    { key: 'kind', label: 'Kind' },
    { key: 'verdict', label: 'Verdict' },
    { key: 'productCode', label: 'Product code' },
    { key: 'versionShort', label: 'Version' },
    { key: 'versionLong', label: 'Long version' },
    { key: 'vendor', label: 'Vendor' },
    { key: 'product', label: 'Product' },
    { key: 'description', label: 'Description' }
  ];

  function byId(id) { return document.getElementById(id); }

  function make(tag, className, text) {
    var node = document.createElement(tag);
    if (className) node.className = className;
    if (text !== undefined && text !== null) node.textContent = String(text);
    return node;
  }

  function hex(value, digits) {
    var text = (Number(value) >>> 0).toString(16).toUpperCase();
    while (text.length < digits) text = '0' + text;
    return '0x' + text;
  }

  function number(value) { return Number(value).toLocaleString('en-US'); }

  // The code and, when the data has them, its letters.
  function productCodeLabel(file) {
    if (file.kind === 'none' || file.status === -1) return '';
    var letters = typeof file.productCodeText === 'string' ? file.productCodeText : '';
    return hex(file.productCode, 8) + (letters ? ' (' + letters + ')' : '');
  }

  function verdictClass(file) {
    if (file.status === 0) return 'ok';
    return file.status === -1 ? 'unread' : 'bad';
  }

  function text(value) { return value === undefined || value === null ? '' : String(value); }

  // ---- the data -------------------------------------------------------------

  var data;
  try {
    data = JSON.parse(byId('report-data').textContent);
  } catch (e) {
    byId('meta').textContent = 'The report data cannot be read: ' + e.message;
    return;
  }
  var files = data.files || [];
  // The counts, as the tool's describing layer made them: tables of
  // [label, count] in their order.
  var summary = data.summary || {};
  function table(name) { return Array.isArray(summary[name]) ? summary[name] : []; }
  function tableCount(name, label) {
    var found = table(name).filter(function (e) { return e[0] === label; });
    return found.length ? Number(found[0][1]) : 0;
  }
  var rows = files.map(function (file, index) {
    var row = {
      index: index,
      file: file,
      ok: file.status === 0,
      path: text(file.path),
      kind: text(file.kind),
      verdicts: Array.isArray(file.verdict) ? file.verdict.map(String) : [],
      productCode: productCodeLabel(file),
      versionShort: text(file.versionShort),
      versionLong: text(file.versionLong),
      vendor: text(file.vendor),
      product: text(file.product),
      description: text(file.description)
    };
    row.verdict = row.verdicts.join(', ');
    if (file.error) row.verdict += ': ' + file.error;
    row.search = COLUMNS.map(function (c) { return row[c.key]; }).join('\n').toLowerCase();
    return row;
  });

  // ---- summary --------------------------------------------------------------

  var COLOURS = { 'ok': '#1b7f3b', 'bad format': '#c0392b', 'wrong product': '#a93226', 'corrupt': '#922b21', 'cannot be read': '#b9770e' };

  function drawChart(canvas, entries, colourOf) {
    if (typeof Chart === 'undefined') return;
    var shown = entries.slice(0, TOP);
    if (entries.length > TOP) {
      var rest = entries.slice(TOP).reduce(function (sum, e) { return sum + e[1]; }, 0);
      shown.push(['(' + (entries.length - TOP) + ' others)', rest]);
    }
    // eslint-disable-next-line no-new
    new Chart(canvas, {
      type: 'bar',
      data: {
        labels: shown.map(function (e) { return e[0] === '' ? '(none)' : e[0]; }),
        datasets: [{ data: shown.map(function (e) { return e[1]; }),
                     backgroundColor: shown.map(function (e) { return colourOf(e[0]); }) }]
      },
      options: {
        indexAxis: 'y', animation: false, responsive: true, maintainAspectRatio: false,
        plugins: { legend: { display: false }, tooltip: { enabled: true } },
        scales: {
          x: { beginAtZero: true, ticks: { precision: 0 } },
          y: { ticks: { autoSkip: false, callback: function (value) {
            var label = this.getLabelForValue(value);
            return label.length > 28 ? label.slice(0, 27) + '\u2026' : label;
          } } }
        }
      }
    });
  }

  function summaryFigure(id, title, entries, colourOf, note) {
    var figure = make('figure', 'chart');
    figure.id = 'chart-' + id;
    figure.appendChild(make('figcaption', null, title));
    var holder = make('div', 'chart-canvas');
    var canvas = document.createElement('canvas');
    canvas.setAttribute('role', 'img');
    canvas.setAttribute('aria-label', title + ': ' + entries.slice(0, TOP).map(function (e) {
      return (e[0] || '(none)') + ' ' + e[1];
    }).join(', '));
    holder.appendChild(canvas);
    figure.appendChild(holder);
    var table = make('table', 'counts');
    table.id = 'counts-' + id;
    var head = table.createTHead().insertRow();
    head.appendChild(make('th', null, title.replace(/^By /, '')));
    head.appendChild(make('th', null, 'files'));
    var body = table.createTBody();
    entries.forEach(function (e) {
      var tr = body.insertRow();
      tr.dataset.label = e[0];
      tr.dataset.count = String(e[1]);
      tr.appendChild(make('th', 'label', e[0] === '' ? '(none)' : e[0]));
      tr.appendChild(make('td', 'count', number(e[1])));
    });
    figure.appendChild(table);
    if (note) figure.appendChild(make('p', 'note', note));
    byId('charts').appendChild(figure);
    drawChart(canvas, entries, colourOf);
  }

  function drawSummary() {
    var total = Number(summary.files) || 0;
    var good = tableCount('verdict', 'ok');
    var unread = tableCount('verdict', 'cannot be read');
    var totals = byId('totals');
    [['files', total], ['ok', good], ['not ok', total - good], ['cannot be read', unread]].forEach(function (pair, i) {
      var part = make('span', 'total');
      part.dataset.name = pair[0];
      part.dataset.count = String(pair[1]);
      part.appendChild(make('strong', null, number(pair[1])));
      part.appendChild(document.createTextNode(' ' + pair[0]));
      if (i > 0) totals.appendChild(document.createTextNode(i === 1 ? ': ' : ', '));
      totals.appendChild(part);
    });
    var plain = function () { return '#345995'; };
    var colour = function (k) { return COLOURS[k] || '#345995'; };
    summaryFigure('verdict', 'By verdict', table('verdict'), colour,
                  'Each file counts once, under all its faults together.');
    summaryFigure('flag', 'By fault', table('flag'), colour, 'A file with two faults counts under both.');
    summaryFigure('kind', 'By kind', table('kind'), plain);
    summaryFigure('product', 'By product code', table('productCode'), plain,
                  'Files that could not be described are not counted.');
    summaryFigure('version', 'By version', table('version'), plain,
                  'Files that could not be described are not counted.');
  }

  // ---- the table ------------------------------------------------------------

  var state = { sortKey: null, descending: false, verdict: '', text: '', page: 0, pageSize: 100, view: [] };
  var selected = null;

  function compareText(a, b) { return a < b ? -1 : a > b ? 1 : 0; }

  // Not ok first, each group in the tool's order (by name).
  function defaultOrder(a, b) { return (a.ok - b.ok) || (a.index - b.index); }

  function sortedRows() {
    var list = rows.slice();
    if (state.sortKey === null) return list.sort(defaultOrder);
    var key = state.sortKey;
    var sign = state.descending ? -1 : 1;
    return list.sort(function (a, b) { return sign * compareText(a[key], b[key]) || (a.index - b.index); });
  }

  var sorted = null;

  function matches(row) {
    if (state.verdict === 'not ok' && row.ok) return false;
    if (state.verdict && state.verdict !== 'not ok' && row.verdicts.indexOf(state.verdict) < 0) return false;
    return !state.text || row.search.indexOf(state.text) >= 0;
  }

  function refilter() {
    if (sorted === null) sorted = sortedRows();
    state.view = sorted.filter(matches);
    var pages = Math.max(1, Math.ceil(state.view.length / state.pageSize));
    state.page = Math.min(state.page, pages - 1);
    drawRows();
  }

  function drawHead() {
    var head = byId('file-head');
    head.textContent = '';
    COLUMNS.forEach(function (column) {
      var th = make('th');
      th.setAttribute('scope', 'col');
      th.dataset.key = column.key;
      var active = state.sortKey === column.key;
      th.setAttribute('aria-sort', active ? (state.descending ? 'descending' : 'ascending') : 'none');
      var button = make('button', null, column.label);
      button.type = 'button';
      button.dataset.key = column.key;
      var arrow = make('span', 'arrow', active ? (state.descending ? ' \u25bc' : ' \u25b2') : '');
      arrow.setAttribute('aria-hidden', 'true');
      button.appendChild(arrow);
      button.addEventListener('click', function () {
        if (state.sortKey === column.key) state.descending = !state.descending;
        else { state.sortKey = column.key; state.descending = false; }
        sorted = null;
        state.page = 0;
        drawHead();
        refilter();
        byId('file-head').querySelector('button[data-key="' + column.key + '"]').focus();
      });
      th.appendChild(button);
      head.appendChild(th);
    });
  }

  function drawRows() {
    var body = byId('file-rows');
    var start = state.page * state.pageSize;
    var page = state.view.slice(start, start + state.pageSize);
    var fragment = document.createDocumentFragment();
    page.forEach(function (row) {
      var tr = make('tr');
      tr.dataset.index = String(row.index);
      if (selected === row.index) tr.className = 'selected';
      COLUMNS.forEach(function (column) {
        var td = make('td');
        td.dataset.key = column.key;
        if (column.key === 'path') {
          var button = make('button', 'path-button', row.path);
          button.type = 'button';
          button.setAttribute('aria-label', 'Details of ' + row.path);
          button.addEventListener('click', function () { showDetail(row.index); });
          td.appendChild(button);
        } else if (column.key === 'verdict') {
          td.appendChild(make('span', 'verdict ' + verdictClass(row.file), row.verdict));
        } else {
          td.textContent = row[column.key];
        }
        tr.appendChild(td);
      });
      fragment.appendChild(tr);
    });
    body.textContent = '';
    body.appendChild(fragment);

    var pages = Math.max(1, Math.ceil(state.view.length / state.pageSize));
    var count = byId('row-count');
    count.dataset.shown = String(state.view.length);
    count.dataset.total = String(rows.length);
    count.textContent = state.view.length === 0 ? 'No file matches.'
      : 'Showing ' + number(start + 1) + '\u2013' + number(start + page.length) + ' of ' + number(state.view.length) +
        ' files' + (state.view.length !== rows.length ? ' (of ' + number(rows.length) + ')' : '') + '.';
    byId('page-label').textContent = 'Page ' + number(state.page + 1) + ' of ' + number(pages);
    byId('page-first').disabled = byId('page-prev').disabled = state.page === 0;
    byId('page-next').disabled = byId('page-last').disabled = state.page >= pages - 1;
  }

  function goToPage(page) {
    var pages = Math.max(1, Math.ceil(state.view.length / state.pageSize));
    state.page = Math.max(0, Math.min(pages - 1, page));
    drawRows();
  }

  function wireControls() {
    byId('verdict-filter').addEventListener('change', function (e) {
      state.verdict = e.target.value;
      state.page = 0;
      refilter();
    });
    var timer = null;
    byId('text-filter').addEventListener('input', function (e) {
      clearTimeout(timer);
      var value = e.target.value.toLowerCase();
      timer = setTimeout(function () { state.text = value; state.page = 0; refilter(); }, 120);
    });
    byId('default-order').addEventListener('click', function () {
      state.sortKey = null;
      state.descending = false;
      sorted = null;
      state.page = 0;
      drawHead();
      refilter();
    });
    byId('page-size').addEventListener('change', function (e) {
      state.pageSize = Number(e.target.value) || 100;
      state.page = 0;
      refilter();
    });
    byId('page-first').addEventListener('click', function () { goToPage(0); });
    byId('page-prev').addEventListener('click', function () { goToPage(state.page - 1); });
    byId('page-next').addEventListener('click', function () { goToPage(state.page + 1); });
    byId('page-last').addEventListener('click', function () { goToPage(Infinity); });
    byId('detail-close').addEventListener('click', closeDetail);
    document.addEventListener('keydown', function (e) {
      if (e.key === 'Escape' && !byId('detail').hidden) closeDetail();
    });
  }

  // ---- the detail and the section map ---------------------------------------

  function field(list, name, value) {
    list.appendChild(make('dt', null, name));
    var dd = make('dd', null, value);
    dd.dataset.field = name;
    list.appendChild(dd);
  }

  function percent(offset, size) { return (Math.min(offset, size) / size * 100) + '%'; }

  function addBlock(map, className, start, end, size, label, detail) {
    var block = make('div', 'block ' + className, label);
    block.style.left = percent(start, size);
    block.style.width = percent(Math.max(0, end - start), size);
    block.setAttribute('role', 'listitem');
    block.setAttribute('aria-label', detail);
    block.title = detail;
    block.dataset.start = String(start);
    block.dataset.end = String(end);
    map.appendChild(block);
    return block;
  }

  function legend(parent, items) {
    var list = make('ul', 'legend');
    list.setAttribute('aria-label', 'Legend');
    items.forEach(function (item) {
      var li = make('li');
      var swatch = make('span', 'swatch ' + item[0]);
      swatch.setAttribute('aria-hidden', 'true');
      li.appendChild(swatch);
      li.appendChild(document.createTextNode(item[1]));
      list.appendChild(li);
    });
    parent.appendChild(list);
  }

  function sectionEnd(section) { return Number(section.offset) + 16 + Number(section.length); }

  function knownSize(file) {
    if (typeof file.size === 'number') return file.size;
    var size = file.stop ? Number(file.stop.offset) : 0;
    (file.sections || []).forEach(function (s) { size = Math.max(size, sectionEnd(s)); });
    return size;
  }

  function sectionMap(parent, file) {
    var sections = file.sections || [];
    var size = Math.max(1, knownSize(file));
    parent.appendChild(make('h3', null, 'Section map'));
    var map = make('div', 'map');
    map.id = 'section-map';
    map.setAttribute('role', 'list');
    map.setAttribute('aria-label', 'The file, ' + number(size) + ' bytes, as the walk saw it');
    var reached = 0;
    var failed = null;
    sections.forEach(function (s, i) {
      var ok = s.verdict === 'ok';
      var end = Math.min(sectionEnd(s), size);
      reached = Math.max(reached, end);
      var label = (i + 1) + '. ' + s.typeName + (ok ? '' : ' \u2716 ' + s.verdict);
      var detail = 'Section ' + (i + 1) + ': ' + s.typeName + ' at offset ' + number(s.offset) + ', ' +
        number(s.length) + ' bytes, ' + s.verdict;
      var block = addBlock(map, ok ? 'ok' : 'failed', Number(s.offset), end, size, label, detail);
      block.dataset.section = String(i + 1);
      block.dataset.offset = String(s.offset);
      if (!ok) failed = { index: i, section: s };
    });
    var stop = file.stop || { offset: reached, reason: 'end of file' };
    reached = Math.max(reached, Math.min(Number(stop.offset), size));
    if (reached < size) {
      addBlock(map, 'unreached', reached, size, size, 'not reached',
               'Not reached: offset ' + number(reached) + ' to ' + number(size));
    }
    var marker = make('div', 'stop');
    marker.style.left = percent(Number(stop.offset), size);
    marker.setAttribute('aria-hidden', 'true');
    map.appendChild(marker);
    var stopLabel = make('div', 'stop-label', '\u25b2 stop at ' + number(stop.offset) + ': ' + stop.reason);
    stopLabel.id = 'stop-label';
    var fraction = Math.min(Number(stop.offset), size) / size;
    if (fraction > 0.6) { stopLabel.style.right = ((1 - fraction) * 100) + '%'; stopLabel.textContent = 'stop at ' + number(stop.offset) + ': ' + stop.reason + ' \u25b2'; }
    else stopLabel.style.left = 'calc(' + (fraction * 100) + '% - 0.45em)';
    map.appendChild(stopLabel);
    if (fraction > 0.1 && fraction < 0.9) {
      map.appendChild(make('div', 'scale', '0'));
      map.appendChild(make('div', 'scale end', number(size) + ' bytes'));
    }
    parent.appendChild(map);
    legend(parent, [['ok', 'section ok'], ['failed', 'section failed'], ['unreached', 'not reached by the walk']]);

    var summary = make('p', failed ? 'failure' : null);
    summary.id = 'walk-summary';
    if (failed) {
      var s = failed.section;
      summary.textContent = 'Section ' + (failed.index + 1) + ' (' + s.typeName + ') at offset ' + number(s.offset) +
        ' failed: ' + s.verdict + '; stored checksum ' + hex(s.storedChecksum, 8) + ', computed ' +
        (s.computedChecksum === null || s.computedChecksum === undefined ? 'none (not computed)' : hex(s.computedChecksum, 8)) + '.';
    } else {
      summary.textContent = 'The walk stopped at offset ' + number(stop.offset) + ': ' + stop.reason + '.';
    }
    parent.appendChild(summary);

    var table = make('table', 'sections');
    table.id = 'section-table';
    var head = table.createTHead().insertRow();
    ['#', 'offset', 'type', 'length', 'version', 'stored checksum', 'computed checksum', 'verdict'].forEach(function (h) {
      var th = make('th', null, h);
      th.setAttribute('scope', 'col');
      head.appendChild(th);
    });
    var body = table.createTBody();
    sections.forEach(function (s, i) {
      var tr = body.insertRow();
      if (s.verdict !== 'ok') tr.className = 'failed';
      [String(i + 1), number(s.offset), hex(s.type, 8) + ' ' + s.typeName, number(s.length), hex(s.version, 8),
       hex(s.storedChecksum, 8),
       s.computedChecksum === null || s.computedChecksum === undefined ? '\u2014' : hex(s.computedChecksum, 8),
       s.verdict].forEach(function (value) { tr.appendChild(make('td', null, value)); });
    });
    parent.appendChild(table);
  }

  function fixedMap(parent, file) {
    var size = typeof file.size === 'number' ? file.size : 512;
    var total = Math.max(size, 1);
    parent.appendChild(make('h3', null, 'Header and body'));
    var map = make('div', 'map');
    map.id = 'fixed-map';
    map.setAttribute('role', 'list');
    map.setAttribute('aria-label', 'The file, ' + number(size) + ' bytes');
    var headerEnd = Math.min(512, size);
    var headerFaults = (file.verdict || []).filter(function (v) { return v === 'bad format' || v === 'wrong product'; });
    addBlock(map, headerFaults.length ? 'header failed' : 'header', 0, headerEnd, total,
             'header' + (headerFaults.length ? ' \u2716 ' + headerFaults.join(', ') : ''),
             'Header: 512 bytes' + (headerFaults.length ? ', ' + headerFaults.join(', ') : ''));
    var sumBad = typeof file.wordSum === 'number' && file.wordSum !== 0;
    if (size > 512) {
      addBlock(map, sumBad ? 'body failed' : 'body', 512, size, total, 'body, ' + number(size - 512) + ' bytes',
               'Body: offset 512 to ' + number(size));
    }
    parent.appendChild(map);
    legend(parent, [['header', 'header'], ['ok', 'body'], ['failed', 'failed']]);
    var sum = make('p', sumBad ? 'failure' : null);
    sum.id = 'word-sum';
    if (typeof file.wordSum === 'number') {
      sum.textContent = 'Word sum of the file: ' + hex(file.wordSum, 4) +
        (sumBad ? ': not zero, the file is corrupt.' : ': zero, the file is intact.');
    } else {
      sum.textContent = 'Word sum: not computed.';
    }
    parent.appendChild(sum);
  }

  function showDetail(index) {
    var file = files[index];
    selected = index;
    var detail = byId('detail');
    var body = byId('detail-body');
    body.textContent = '';
    byId('detail-title').textContent = text(file.path);
    var list = make('dl', 'fields');
    var row = rows[index];
    field(list, 'kind', row.kind);
    field(list, 'verdict', row.verdict);
    if (file.kind !== 'none') {
      field(list, 'product code', row.productCode);
      field(list, 'image type', hex(file.imageType, 8));
      field(list, 'checksum', hex(file.imageChecksum, 8));
      field(list, 'version', row.versionShort);
      field(list, 'long version', row.versionLong);
      field(list, 'vendor', row.vendor);
      field(list, 'product', row.product);
      field(list, 'description', row.description);
    }
    if (typeof file.size === 'number') field(list, 'size', number(file.size) + ' bytes');
    body.appendChild(list);
    if (file.kind === 'sectioned' && (file.sections || file.stop)) sectionMap(body, file);
    else if (file.kind === 'fixed-header') fixedMap(body, file);
    else if (file.kind === 'named') body.appendChild(make('p', null, 'A named image: everything comes from its name; there is no integrity check.'));
    detail.hidden = false;
    drawRows();
    byId('detail-title').focus();
  }

  function closeDetail() {
    var index = selected;
    byId('detail').hidden = true;
    selected = null;
    drawRows();
    var button = document.querySelector('#file-rows tr[data-index="' + index + '"] .path-button');
    if (button) button.focus();
  }

  // ---- start ----------------------------------------------------------------

  var meta = data.meta || {};
  byId('meta').textContent = number(rows.length) + ' files, described by ' + text(meta.tool) +
    (meta.generated ? ' at ' + text(meta.generated) : '') + '.';
  drawSummary();
  drawHead();
  wireControls();
  refilter();
  document.body.dataset.ready = 'true';
})();
