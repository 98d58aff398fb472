// Draws the report from the data in #report-data: the header, the summary,
// the table of files and, for the file chosen, its detail under its row.
// The data holds every label and count the page shows (the tool made them);
// the script only decodes, filters, sorts and draws. Every text from the
// data goes into the page through textContent, never as markup.
(function () {
  'use strict';

  var TOP = 12; // bars a chart shows before "others"
  var COLUMNS = [
    { key: 'path', label: 'Path' },
    { key: 'verdict', label: 'Verdict' },
    { key: 'why', label: 'Why' },
    { key: 'kind', label: 'Kind' },
    { key: 'product', label: 'Product code' },
    { key: 'version', label: 'Version' },
    { key: 'size', label: 'Size', numeric: true },
    { key: 'vendor', label: 'Vendor' },
    { key: 'productName', label: 'Product' },
    { key: 'description', label: 'Description' }
  ];
  var PATH_SHOWN = 56; // characters of a path the table shows, from its end
  var ANY_NOT_OK = '!ok'; // the verdict filter's "every file not ok"
  var GROUP_NOT_OK = 'group:not ok'; // described, not ok
  var FAULT = 'fault:'; // and a fault's name: the files with that fault, alone or not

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

  function text(value) { return value === undefined || value === null ? '' : String(value); }

  // ---- the data -------------------------------------------------------------

  var data;
  try {
    data = JSON.parse(byId('report-data').textContent);
  } catch (e) {
    byId('meta').textContent = 'The report data cannot be read: ' + e.message;
    return;
  }
  var fields = {};
  data.fields.forEach(function (name, i) { fields[name] = i; });
  var folders = data.folders;

  // A record's value of a field, as the describe line holds it; undefined
  // when the line has no such key.
  function recordValue(record, name) {
    var f = fields[name];
    if (f === undefined) return undefined;
    var at = data.records[record][f];
    return at === undefined || at < 0 ? undefined : data.values[f][at];
  }

  // What the table and the filters use of each record, made once.
  var records = data.records.map(function (_, r) {
    var info = {
      group: text(recordValue(r, '@group')),
      verdict: text(recordValue(r, '@verdict')),
      why: text(recordValue(r, '@why')),
      kind: text(recordValue(r, 'kind')),
      product: text(recordValue(r, '@product')),
      version: text(recordValue(r, '@version')),
      size: recordValue(r, 'size'),
      vendor: text(recordValue(r, 'vendor')),
      productName: text(recordValue(r, 'product')),
      description: text(recordValue(r, 'description')),
      versionLong: text(recordValue(r, 'versionLong')),
      faults: recordValue(r, 'verdict') || []
    };
    info.sizeText = typeof info.size === 'number' ? number(info.size) : '';
    info.search = [info.verdict, info.why, info.kind, info.product, info.version, info.sizeText, info.vendor,
                   info.productName, info.description, info.versionLong].join('\n').toLowerCase();
    return info;
  });

  var count = data.rows.length;
  var rowFolder = new Int32Array(count);
  var rowRecord = new Int32Array(count);
  var rowName = new Array(count);
  var rowBytes = new Map(); // row -> its path's bytes in hex, for names that are not UTF-8
  data.rows.forEach(function (row, i) {
    rowFolder[i] = row[0];
    rowName[i] = row[1];
    rowRecord[i] = row[2];
    if (row.length > 3) rowBytes.set(i, row[3]);
  });
  data.rows = null;

  function pathOf(i) { return folders[rowFolder[i]] + rowName[i]; }

  function cellText(i, key) { return key === 'path' ? pathOf(i) : key === 'size' ? records[rowRecord[i]].sizeText : records[rowRecord[i]][key]; }

  // ---- the state, kept in the URL's fragment -------------------------------------

  var DEFAULTS = { verdict: '', kind: '', product: '', version: '', text: '', sort: '', desc: false, page: 0, size: 100, file: -1 };
  var KEYS = { verdict: 'verdict', kind: 'kind', product: 'product', version: 'version', text: 'q', sort: 'sort',
               desc: 'desc', page: 'page', size: 'rows', file: 'file' };
  var state = Object.assign({}, DEFAULTS);
  var written = '';

  function readFragment() {
    var params = new URLSearchParams(location.hash.replace(/^#/, ''));
    var next = Object.assign({}, DEFAULTS);
    Object.keys(KEYS).forEach(function (name) {
      var value = params.get(KEYS[name]);
      if (value === null) return;
      if (name === 'desc') next.desc = value === '1';
      else if (name === 'page') next.page = Math.max(0, (parseInt(value, 10) || 1) - 1);
      else if (name === 'size') next.size = [25, 100, 500].indexOf(Number(value)) >= 0 ? Number(value) : 100;
      else if (name === 'file') next.file = /^\d+$/.test(value) && Number(value) < count ? Number(value) : -1;
      else next[name] = value;
    });
    if (next.sort && !COLUMNS.some(function (c) { return c.key === next.sort; })) next.sort = '';
    return next;
  }

  function writeFragment() {
    var params = new URLSearchParams();
    Object.keys(KEYS).forEach(function (name) {
      if (state[name] === DEFAULTS[name]) return;
      var value = state[name];
      if (name === 'desc') value = '1';
      else if (name === 'page') value = String(state.page + 1);
      params.set(KEYS[name], String(value));
    });
    written = params.toString();
    if (location.hash.replace(/^#/, '') !== written) {
      // Replacing keeps the history from filling with every keystroke.
      location.replace('#' + written);
    }
  }

  // ---- header and summary ----------------------------------------------------------

  function drawMeta() {
    var meta = data.meta || {};
    var list = byId('meta');
    list.textContent = '';
    function item(name, value, id) {
      list.appendChild(make('dt', null, name));
      var dd = make('dd', null, value);
      dd.id = id;
      list.appendChild(dd);
    }
    if (meta.recordedIn) item('Read from', meta.recordedIn + ' (recorded results; nothing was described again)', 'meta-source');
    else item('Scanned', (meta.roots || []).join(', '), 'meta-roots');
    item('Command', text(meta.commandLine), 'meta-command');
    item('When', text(meta.generated), 'meta-time');
    item('Tool', text(meta.tool) + ' ' + text(meta.version), 'meta-tool');
  }

  var COLOURS = { 'ok': '#1b7f3b', 'cannot be read': '#b9770e' };
  var PLAIN = '#345995';

  function drawHeadline() {
    var groups = data.headline;
    var totals = byId('totals');
    totals.textContent = '';
    var all = make('span', 'total');
    all.dataset.name = 'files';
    all.dataset.count = String(data.summary.files);
    all.appendChild(make('strong', null, number(data.summary.files)));
    all.appendChild(document.createTextNode(' files'));
    totals.appendChild(all);
    groups.forEach(function (pair, i) {
      totals.appendChild(document.createTextNode(i === 0 ? ': ' : i === groups.length - 1 ? ' and ' : ', '));
      var part = make('button', 'total group-' + pair[0].replace(/ /g, '-'));
      part.type = 'button';
      part.dataset.name = pair[0];
      part.dataset.count = String(pair[1]);
      part.appendChild(make('strong', null, number(pair[1])));
      part.appendChild(document.createTextNode(' ' + pair[0]));
      part.title = 'Show the files that are ' + pair[0];
      part.addEventListener('click', function () {
        // The headline counts every file: its groups filter nothing else.
        setFilters({ verdict: pair[0] === 'not ok' ? GROUP_NOT_OK : pair[0], kind: '', product: '', version: '', text: '' });
        byId('files').scrollIntoView();
      });
      totals.appendChild(part);
    });
    totals.appendChild(document.createTextNode('.'));
  }

  function shortLabel(label, room) { return label.length > room ? label.slice(0, room - 1) + '\u2026' : label; }

  function drawChart(canvas, entries, onPick) {
    if (typeof Chart === 'undefined') return;
    var shown = entries.slice(0, TOP);
    if (entries.length > TOP) {
      var rest = entries.slice(TOP).reduce(function (sum, e) { return sum + e.count; }, 0);
      shown.push({ label: '(' + (entries.length - TOP) + ' others: see the table)', count: rest, others: true });
    }
    // eslint-disable-next-line no-new
    new Chart(canvas, {
      type: 'bar',
      data: {
        labels: shown.map(function (e) { return e.label === '' ? '(none)' : e.label; }),
        datasets: [{ data: shown.map(function (e) { return e.count; }),
                     backgroundColor: shown.map(function (e) { return e.colour || PLAIN; }) }]
      },
      options: {
        indexAxis: 'y', animation: false, responsive: true, maintainAspectRatio: false,
        plugins: { legend: { display: false }, tooltip: { enabled: true } },
        onClick: function (event, elements) {
          if (elements.length && !shown[elements[0].index].others) onPick(shown[elements[0].index]);
        },
        onHover: function (event, elements) {
          event.native.target.style.cursor = elements.length ? 'pointer' : 'default';
        },
        scales: {
          x: { beginAtZero: true, ticks: { precision: 0 } },
          y: { ticks: { autoSkip: false, callback: function (value) {
            // As many characters as fit in under half the chart's width.
            return shortLabel(this.getLabelForValue(value), Math.max(8, Math.floor(this.chart.width * 0.45 / 6.5)));
          } } }
        }
      }
    });
  }

  // A card: its chart, or its table at a fixed height, switched by a button.
  function card(id, title, entries, onPick, note) {
    var figure = make('figure', 'chart');
    figure.id = 'chart-' + id;
    var caption = make('figcaption');
    caption.appendChild(make('span', null, title));
    var toggle = make('button', 'view-toggle', 'Table');
    toggle.type = 'button';
    toggle.setAttribute('aria-controls', 'counts-' + id);
    caption.appendChild(toggle);
    figure.appendChild(caption);
    var holder = make('div', 'chart-canvas');
    var canvas = document.createElement('canvas');
    canvas.setAttribute('role', 'img');
    canvas.setAttribute('aria-label', title + ': ' + entries.slice(0, TOP).map(function (e) {
      return (e.label || '(none)') + ' ' + e.count;
    }).join(', '));
    holder.appendChild(canvas);
    figure.appendChild(holder);
    var wrap = make('div', 'counts-wrap');
    wrap.hidden = true;
    var table = make('table', 'counts');
    table.id = 'counts-' + id;
    var head = table.createTHead().insertRow();
    head.appendChild(make('th', null, title.replace(/^By /, '')));
    head.appendChild(make('th', null, 'files'));
    var body = table.createTBody();
    var group = null;
    entries.forEach(function (e) {
      if (e.group !== undefined && e.group !== group) {
        group = e.group;
        var gr = body.insertRow();
        gr.className = 'group';
        var th = make('th', null, group);
        th.colSpan = 2;
        gr.appendChild(th);
      }
      var tr = body.insertRow();
      tr.className = 'entry';
      tr.dataset.label = e.key;
      tr.dataset.count = String(e.count);
      var cell = make('th', 'label');
      var pick = make('button', 'pick', e.label === '' ? '(none)' : e.label);
      pick.type = 'button';
      pick.title = 'Show these files';
      pick.addEventListener('click', function () { onPick(e); });
      cell.appendChild(pick);
      tr.appendChild(cell);
      tr.appendChild(make('td', 'count', number(e.count)));
    });
    wrap.appendChild(table);
    figure.appendChild(wrap);
    toggle.addEventListener('click', function () {
      var toTable = wrap.hidden;
      wrap.hidden = !toTable;
      holder.hidden = toTable;
      toggle.textContent = toTable ? 'Chart' : 'Table';
      toggle.setAttribute('aria-pressed', toTable ? 'true' : 'false');
    });
    if (note) figure.appendChild(make('p', 'note', note));
    byId('charts').appendChild(figure);
    drawChart(canvas, entries, onPick);
  }

  function pairs(list, colour) {
    return list.map(function (p) { return { key: p[0], label: p[0], count: p[1], colour: colour && colour(p[0]) }; });
  }

  function drawSummary() {
    var s = data.summary;
    var bad = function (k) { return COLOURS[k] || '#c0392b'; };
    card('verdict', 'By verdict', pairs(s.verdict, bad),
         function (e) { setFilters({ verdict: e.key }); }, 'Each file counts once, under all its faults together.');
    card('flag', 'By fault', pairs(s.flag, bad), function (e) { setFilters({ verdict: FAULT + e.key }); },
         'A file with two faults counts under both.');
    card('kind', 'By kind', pairs(s.kind), function (e) { setFilters({ kind: e.key }); });
    card('product', 'By product code', pairs(s.productCode), function (e) { setFilters({ product: e.key }); },
         'Files that could not be read are not counted.');
    card('version', 'Versions by product', data.versionsByProduct.map(function (v) {
      return { key: v[0] + '\n' + v[1], label: (v[1] || '(none)') + ' \u00b7 ' + v[0], group: v[0], product: v[0],
               version: v[1], count: v[2] };
    }), function (e) { setFilters({ product: e.product, version: e.version }); },
    'Files that could not be read are not counted.');
  }

  // ---- filters ------------------------------------------------------------------------

  function fillSelect(id, entries, current) {
    var select = byId(id);
    select.textContent = '';
    entries.forEach(function (e) {
      var option = make('option', null, e[1]);
      option.value = e[0];
      select.appendChild(option);
    });
    if (!entries.some(function (e) { return e[0] === current; })) {
      // A value from a link that this data does not hold: kept, and shown as such.
      var missing = make('option', null, current + ' (no file)');
      missing.value = current;
      select.appendChild(missing);
    }
    select.value = current;
  }

  function drawFilterControls() {
    var s = data.summary;
    var label = function (p) { return [p[0], p[0] + ' (' + number(p[1]) + ')']; };
    fillSelect('verdict-filter', [['', 'all'], [ANY_NOT_OK, 'every file not ok'], [GROUP_NOT_OK, 'not ok, but read']]
      .concat(s.verdict.map(label))
      .concat(s.flag.map(function (p) { return [FAULT + p[0], 'any ' + p[0] + ' (' + number(p[1]) + ')']; })),
      state.verdict);
    fillSelect('kind-filter', [['', 'all']].concat(s.kind.map(label)), state.kind);
    fillSelect('product-filter', [['', 'all']].concat(s.productCode.map(label)), state.product);
    var versions = new Map();
    data.versionsByProduct.forEach(function (v) {
      if (!state.product || v[0] === state.product) versions.set(v[1], (versions.get(v[1]) || 0) + v[2]);
    });
    fillSelect('version-filter', [['', 'all']].concat(Array.from(versions.entries()).map(function (v) {
      return [v[0], (v[0] || '(none)') + ' (' + number(v[1]) + ')'];
    })), state.version);
    byId('text-filter').value = state.text;
    byId('page-size').value = String(state.size);
  }

  function recordPasses(info) {
    var v = state.verdict;
    if (v === ANY_NOT_OK) { if (info.group === 'ok') return false; }
    else if (v === GROUP_NOT_OK) { if (info.group !== 'not ok') return false; }
    else if (v.indexOf(FAULT) === 0) { if (info.faults.indexOf(v.slice(FAULT.length)) < 0) return false; }
    else if (v && info.verdict !== v) return false;
    if (state.kind && info.kind !== state.kind) return false;
    if (state.product && info.product !== state.product) return false;
    if (state.version && info.version !== state.version) return false;
    return true;
  }

  var lowerNames = null;
  var lowerFolders = null;

  // The names and folders in lower case, for the text filter: made once,
  // when the page is idle after drawing or at the first filter.
  function lowerCasePaths() {
    if (lowerNames !== null) return;
    lowerNames = rowName.map(function (n) { return n.toLowerCase(); });
    lowerFolders = folders.map(function (f) { return f.toLowerCase(); });
  }

  // The rows that pass, in the order chosen.
  function filteredView() {
    var order = sortedOrder();
    var passes = new Uint8Array(records.length); // 0 no, 1 yes, 2 yes if the path holds the text
    var needle = state.text.toLowerCase();
    records.forEach(function (info, r) {
      if (!recordPasses(info)) return;
      passes[r] = !needle || info.search.indexOf(needle) >= 0 ? 1 : 2;
    });
    var folderHolds = null;
    if (needle) {
      lowerCasePaths();
      folderHolds = new Uint8Array(folders.length);
      lowerFolders.forEach(function (f, i) { folderHolds[i] = f.indexOf(needle) >= 0 ? 1 : 0; });
    }
    // Text that holds no '/' cannot span a folder and a name.
    var spans = needle.indexOf('/') >= 0;
    var view = new Int32Array(count);
    var shown = 0;
    for (var k = 0; k < count; k++) {
      var i = order[k];
      var p = passes[rowRecord[i]];
      if (p === 0) continue;
      if (p === 2 && !folderHolds[rowFolder[i]] && lowerNames[i].indexOf(needle) < 0 &&
          !(spans && (lowerFolders[rowFolder[i]] + lowerNames[i]).indexOf(needle) >= 0)) continue;
      view[shown++] = i;
    }
    return view.subarray(0, shown);
  }

  // ---- sorting --------------------------------------------------------------------------

  var orderCache = { key: null, order: null };

  function compareText(a, b) { return a < b ? -1 : a > b ? 1 : 0; }

  // Not ok first (those not read among them), each group in the tool's order.
  function defaultOrder() {
    var order = new Int32Array(count);
    var at = 0;
    for (var pass = 0; pass < 2; pass++) {
      for (var i = 0; i < count; i++) {
        if ((records[rowRecord[i]].group === 'ok') === (pass === 1)) order[at++] = i;
      }
    }
    return order;
  }

  // Rows sorted by a record's value: the records ranked, the rows put in
  // their rank's bucket in the tool's order.
  function recordOrder(key, numeric, descending) {
    var ranked = records.map(function (_, r) { return r; });
    ranked.sort(function (a, b) {
      var x = records[a][key], y = records[b][key];
      if (numeric) { x = typeof x === 'number' ? x : -1; y = typeof y === 'number' ? y : -1; return x - y; }
      return compareText(x, y);
    });
    var rank = new Int32Array(records.length);
    var next = 0;
    ranked.forEach(function (r, i) {
      if (i > 0) {
        var prev = records[ranked[i - 1]][key], here = records[r][key];
        if (prev !== here) next++;
      }
      rank[r] = next;
    });
    var buckets = next + 1;
    var starts = new Int32Array(buckets + 1);
    for (var i = 0; i < count; i++) starts[(descending ? next - rank[rowRecord[i]] : rank[rowRecord[i]]) + 1]++;
    for (var b = 0; b < buckets; b++) starts[b + 1] += starts[b];
    var order = new Int32Array(count);
    for (i = 0; i < count; i++) order[starts[descending ? next - rank[rowRecord[i]] : rank[rowRecord[i]]]++] = i;
    return order;
  }

  function pathOrder(descending) {
    var paths = new Array(count);
    var order = new Array(count);
    for (var i = 0; i < count; i++) { paths[i] = pathOf(i); order[i] = i; }
    var sign = descending ? -1 : 1;
    order.sort(function (a, b) { return sign * compareText(paths[a], paths[b]) || a - b; });
    return Int32Array.from(order);
  }

  function sortedOrder() {
    var key = state.sort + (state.desc ? ' desc' : '');
    if (orderCache.key !== key) {
      var column = COLUMNS.filter(function (c) { return c.key === state.sort; })[0];
      orderCache.order = !column ? defaultOrder()
        : column.key === 'path' ? pathOrder(state.desc) : recordOrder(column.key, column.numeric, state.desc);
      orderCache.key = key;
    }
    return orderCache.order;
  }

  // ---- the table ------------------------------------------------------------------------

  var view = new Int32Array(0);

  function drawHead() {
    var head = byId('file-head');
    head.textContent = '';
    COLUMNS.forEach(function (column) {
      var th = make('th');
      th.setAttribute('scope', 'col');
      th.dataset.key = column.key;
      var active = state.sort === column.key;
      th.setAttribute('aria-sort', active ? (state.desc ? 'descending' : 'ascending') : 'none');
      var button = make('button', null, column.label);
      button.type = 'button';
      button.dataset.key = column.key;
      var arrow = make('span', 'arrow', active ? (state.desc ? ' \u25bc' : ' \u25b2') : '');
      arrow.setAttribute('aria-hidden', 'true');
      button.appendChild(arrow);
      button.addEventListener('click', function () {
        if (state.sort === column.key) state.desc = !state.desc;
        else { state.sort = column.key; state.desc = false; }
        state.page = 0;
        update();
        byId('file-head').querySelector('button[data-key="' + column.key + '"]').focus();
      });
      th.appendChild(button);
      head.appendChild(th);
    });
  }

  function trimmedPath(path) {
    if (path.length <= PATH_SHOWN) return path;
    var tail = path.slice(path.length - PATH_SHOWN + 1);
    var slash = tail.indexOf('/');
    // Cut at a folder when that leaves the name and some of its folders.
    if (slash >= 0 && slash < tail.length - 12) tail = tail.slice(slash);
    return '\u2026' + tail;
  }

  function verdictClass(info) { return info.group === 'ok' ? 'ok' : info.group === 'not ok' ? 'bad' : 'unread'; }

  function pages() { return Math.max(1, Math.ceil(view.length / state.size)); }

  function drawRows() {
    var body = byId('file-rows');
    var start = state.page * state.size;
    var end = Math.min(view.length, start + state.size);
    var fragment = document.createDocumentFragment();
    for (var k = start; k < end; k++) {
      var i = view[k];
      var info = records[rowRecord[i]];
      var tr = make('tr');
      tr.dataset.index = String(i);
      if (state.file === i) tr.className = 'selected';
      COLUMNS.forEach(function (column) {
        var td = make('td');
        td.dataset.key = column.key;
        if (column.key === 'path') {
          var path = pathOf(i);
          var button = make('button', 'path-button', trimmedPath(path));
          button.type = 'button';
          button.title = path;
          button.dataset.path = path;
          button.setAttribute('aria-label', 'Details of ' + path);
          button.setAttribute('aria-expanded', state.file === i ? 'true' : 'false');
          button.addEventListener('click', openDetailFor(i));
          td.appendChild(button);
        } else if (column.key === 'verdict') {
          td.appendChild(make('span', 'verdict ' + verdictClass(info), info.verdict));
        } else {
          td.textContent = cellText(i, column.key);
          if (column.key === 'vendor' || column.key === 'productName' || column.key === 'description') td.title = td.textContent;
        }
        tr.appendChild(td);
      });
      fragment.appendChild(tr);
      if (state.file === i) {
        fragment.appendChild(detailRow(i));
      }
    }
    body.textContent = '';
    body.appendChild(fragment);

    var shown = byId('row-count');
    shown.dataset.shown = String(view.length);
    shown.dataset.total = String(count);
    shown.textContent = view.length === 0 ? 'No file matches.'
      : 'Showing ' + number(start + 1) + '\u2013' + number(end) + ' of ' + number(view.length) +
        ' files' + (view.length !== count ? ' (of ' + number(count) + ')' : '') + '.';
    byId('page-label').textContent = 'Page ' + number(state.page + 1) + ' of ' + number(pages());
    byId('page-first').disabled = byId('page-prev').disabled = state.page === 0;
    byId('page-next').disabled = byId('page-last').disabled = state.page >= pages() - 1;
  }

  function openDetailFor(i) { return function () { openDetail(i); }; }

  var refiltering = true;

  // Draws everything the state decides; refilters only when a filter or
  // the order changed.
  function update(options) {
    options = options || {};
    if (refiltering || options.refilter !== false) view = filteredView();
    refiltering = false;
    state.page = Math.min(state.page, pages() - 1);
    drawHead();
    drawFilterControls();
    drawRows();
    writeFragment();
  }

  function setFilters(changes) {
    Object.assign(state, { page: 0, file: -1 }, changes);
    if (changes.product !== undefined && changes.version === undefined) state.version = '';
    update();
  }

  function goToPage(page) {
    state.page = Math.max(0, Math.min(pages() - 1, page));
    update({ refilter: false });
  }

  // ---- saving the rows shown --------------------------------------------------------------

  function plain(value) {
    if (value === undefined || value === null) return '';
    return typeof value === 'string' ? value : JSON.stringify(value);
  }

  function csvCell(value) {
    return /[",\r\n]/.test(value) ? '"' + value.replace(/"/g, '""') + '"' : value;
  }

  // A text cell as a spreadsheet cannot take it for a formula: one that
  // begins with =, +, -, @, a tab or CR gets a leading quote, as in the
  // census's CSV. The texts come from the images and their paths; numbers
  // are not texts (status -1 stays -1).
  function textField(value) { return /^[=+\-@\t\r]/.test(value) ? "'" + value : value; }

  // The CSV the census writes: its columns, each field as the tool gave it
  // (a field the tool made is in the record, the path's from the row).
  function csvText() {
    var columns = data.csvColumns;
    var lines = [columns.map(csvCell).join(',')];
    for (var k = 0; k < view.length; k++) {
      var i = view[k];
      lines.push(columns.map(function (key) {
        if (key === 'path') return csvCell(textField(pathOf(i)));
        if (key === 'pathBytes') return csvCell(textField(rowBytes.get(i) || ''));
        var own = recordValue(rowRecord[i], '@csv:' + key);
        if (own !== undefined) return csvCell(own);
        var value = recordValue(rowRecord[i], key);
        return csvCell(typeof value === 'string' ? textField(value) : plain(value));
      }).join(','));
    }
    return lines.join('\r\n') + '\r\n';
  }

  // The describe lines, as the tool wrote them (`fwdesc check` takes them).
  function jsonLinesText() {
    var out = [];
    for (var k = 0; k < view.length; k++) {
      var i = view[k];
      var line = {};
      data.lineKeys.forEach(function (key) {
        if (key === 'path') line.path = pathOf(i);
        else if (key === 'pathBytes') { if (rowBytes.has(i)) line.pathBytes = rowBytes.get(i); }
        else {
          var value = recordValue(rowRecord[i], key);
          if (value !== undefined) line[key] = value;
        }
      });
      out.push(JSON.stringify(line));
    }
    return out.length ? out.join('\n') + '\n' : '';
  }

  // Saved from the page itself: a Blob's URL, downloaded through a link.
  function save(textOf, type, name) {
    var url = URL.createObjectURL(new Blob([textOf()], { type: type }));
    var link = make('a');
    link.href = url;
    link.download = name;
    document.body.appendChild(link);
    link.click();
    link.remove();
    setTimeout(function () { URL.revokeObjectURL(url); }, 60000);
  }

  // ---- the detail and its maps ---------------------------------------------------------------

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

  function knownSize(line) {
    if (typeof line.size === 'number') return line.size;
    var size = line.stop ? Number(line.stop.offset) : 0;
    (line.sections || []).forEach(function (s) { size = Math.max(size, sectionEnd(s)); });
    return size;
  }

  function sectionMap(parent, line) {
    var sections = line.sections || [];
    var size = Math.max(1, knownSize(line));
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
      if (!ok && !failed) failed = { index: i, section: s };
    });
    var stop = line.stop || { offset: reached, reason: 'end of file' };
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

  // A fixed-header image: the header and the body side by side, and under
  // both the span its word sum covers: the whole file, header included.
  function fixedMap(parent, line) {
    var size = typeof line.size === 'number' ? line.size : 512;
    var total = Math.max(size, 1);
    parent.appendChild(make('h3', null, 'Header, body and word sum'));
    var map = make('div', 'map fixed');
    map.id = 'fixed-map';
    map.setAttribute('role', 'list');
    map.setAttribute('aria-label', 'The file, ' + number(size) + ' bytes');
    var headerEnd = Math.min(512, size);
    var headerFaults = (line.verdict || []).filter(function (v) { return v === 'bad format' || v === 'wrong product'; });
    addBlock(map, headerFaults.length ? 'header failed' : 'header', 0, headerEnd, total,
             'header' + (headerFaults.length ? ' \u2716 ' + headerFaults.join(', ') : ''),
             'Header: bytes 0 to ' + number(headerEnd) + (headerFaults.length ? ', ' + headerFaults.join(', ') : ''));
    if (size > 512) {
      addBlock(map, 'body', 512, size, total, 'body, ' + number(size - 512) + ' bytes',
               'Body: offset 512 to ' + number(size));
    }
    var hasSum = typeof line.wordSum === 'number';
    var refused = typeof line.wordSumRefused === 'string';
    var sumBad = (hasSum && line.wordSum !== 0) || refused;
    if (hasSum) {
      var band = addBlock(map, 'sum ' + (sumBad ? 'failed' : 'ok'), 0, size, total,
                          'word sum ' + hex(line.wordSum, 4) + (sumBad ? ' \u2716 not zero' : ' \u2714 zero') +
                          ': bytes 0 to ' + number(size), 'Word sum over the whole file, header included: ' +
                          hex(line.wordSum, 4));
      band.id = 'sum-band';
    }
    parent.appendChild(map);
    legend(parent, [['header', 'header'], ['body', 'body'], ['ok', 'word sum zero'], ['failed', 'word sum not zero, or header fault']]);
    var sum = make('p', sumBad ? 'failure' : null);
    sum.id = 'word-sum';
    if (hasSum) {
      sum.textContent = 'Word sum of the whole file, header included: ' + hex(line.wordSum, 4) +
        (sumBad ? ': not zero, the file is corrupt.' : ': zero, the file is intact.');
    } else if (refused) {
      sum.textContent = 'Word sum: not taken, ' + line.wordSumRefused + '.';
    } else {
      sum.textContent = 'Word sum: not recorded (these results were written without --sections).';
    }
    parent.appendChild(sum);
  }

  function lineOf(i) {
    var line = { path: pathOf(i) };
    data.lineKeys.forEach(function (key) {
      if (key !== 'path' && key !== 'pathBytes') {
        var value = recordValue(rowRecord[i], key);
        if (value !== undefined) line[key] = value;
      }
    });
    return line;
  }

  function detailRow(i) {
    var line = lineOf(i);
    var info = records[rowRecord[i]];
    var tr = make('tr', 'detail-row');
    var td = make('td');
    td.colSpan = COLUMNS.length;
    var detail = make('section', 'detail');
    detail.id = 'detail';
    detail.setAttribute('aria-labelledby', 'detail-title');
    var close = make('button', 'detail-close', 'Close (Esc)');
    close.type = 'button';
    close.id = 'detail-close';
    close.addEventListener('click', closeDetail);
    detail.appendChild(close);
    var title = make('h2', null, line.path);
    title.id = 'detail-title';
    title.tabIndex = -1;
    detail.appendChild(title);
    var list = make('dl', 'fields');
    field(list, 'path', line.path);
    if (rowBytes.has(i)) field(list, 'path bytes', rowBytes.get(i));
    field(list, 'kind', info.kind);
    field(list, 'verdict', info.verdict);
    if (info.why) field(list, 'why', info.why);
    if (info.group !== 'cannot be read') {
      field(list, 'product code', info.product);
      field(list, 'image type', hex(line.imageType, 8));
      field(list, 'checksum', hex(line.imageChecksum, 8));
      field(list, 'version', info.version);
      field(list, 'long version', info.versionLong);
      field(list, 'vendor', info.vendor);
      field(list, 'product', info.productName);
      field(list, 'description', info.description);
    }
    if (typeof line.size === 'number') field(list, 'size', number(line.size) + ' bytes');
    detail.appendChild(list);
    if (line.kind === 'sectioned' && (line.sections || line.stop)) sectionMap(detail, line);
    else if (line.kind === 'sectioned' && info.group !== 'cannot be read') {
      var none = make('p', 'note', 'No section map: these results were recorded without --sections.');
      none.id = 'no-map';
      detail.appendChild(none);
    } else if (line.kind === 'fixed-header' && info.group !== 'cannot be read') fixedMap(detail, line);
    else if (line.kind === 'named' && info.group !== 'cannot be read') {
      detail.appendChild(make('p', null, 'A named image: everything comes from its name; there is no integrity check.'));
    }
    td.appendChild(detail);
    tr.appendChild(td);
    return tr;
  }

  function openDetail(i) {
    state.file = state.file === i ? -1 : i;
    update({ refilter: false });
    var title = byId('detail-title');
    if (title) title.focus();
  }

  function closeDetail() {
    var index = state.file;
    state.file = -1;
    update({ refilter: false });
    var button = document.querySelector('#file-rows tr[data-index="' + index + '"] .path-button');
    if (button) button.focus();
  }

  // ---- controls ---------------------------------------------------------------------------

  function wireControls() {
    [['verdict-filter', 'verdict'], ['kind-filter', 'kind'], ['product-filter', 'product'], ['version-filter', 'version']]
      .forEach(function (pair) {
        byId(pair[0]).addEventListener('change', function (e) {
          var change = {};
          change[pair[1]] = e.target.value;
          setFilters(change);
        });
      });
    var timer = null;
    byId('text-filter').addEventListener('input', function (e) {
      clearTimeout(timer);
      var value = e.target.value;
      timer = setTimeout(function () { setFilters({ text: value }); }, 100);
    });
    byId('clear-filters').addEventListener('click', function () {
      setFilters({ verdict: '', kind: '', product: '', version: '', text: '' });
    });
    byId('default-order').addEventListener('click', function () {
      state.sort = '';
      state.desc = false;
      state.page = 0;
      update();
    });
    byId('page-size').addEventListener('change', function (e) {
      state.size = Number(e.target.value) || 100;
      state.page = 0;
      update({ refilter: false });
    });
    byId('page-first').addEventListener('click', function () { goToPage(0); });
    byId('page-prev').addEventListener('click', function () { goToPage(state.page - 1); });
    byId('page-next').addEventListener('click', function () { goToPage(state.page + 1); });
    byId('page-last').addEventListener('click', function () { goToPage(Infinity); });
    byId('save-csv').addEventListener('click', function () { save(csvText, 'text/csv', 'fwdesc-files.csv'); });
    byId('save-jsonl').addEventListener('click', function () {
      save(jsonLinesText, 'application/x-ndjson', 'fwdesc-files.jsonl');
    });
    document.addEventListener('keydown', function (e) {
      if (e.key === 'Escape' && state.file >= 0) closeDetail();
    });
    window.addEventListener('hashchange', function () {
      if (location.hash.replace(/^#/, '') === written) return;
      state = readFragment();
      refiltering = true;
      update();
    });
  }

  // ---- start --------------------------------------------------------------------------

  state = readFragment();
  drawMeta();
  drawHeadline();
  drawSummary();
  wireControls();
  update();
  if (state.file >= 0 && byId('detail')) byId('detail').scrollIntoView({ block: 'nearest' });
  document.body.dataset.ready = 'true';
  setTimeout(lowerCasePaths, 0);
})();
