'use strict';
// The node's page: every figure and text comes from the API; names from other nodes are only
// ever set as text, never as markup.

const TOKEN_KEY = 'mivel-token';
const LIVE_REFRESH_MS = 3000;
const ONLY_COPY_QUESTION = 'このファイルの唯一のコピーです。削除しますか?';

function takeToken() {
  const match = /(?:^#|&)token=([0-9a-f]+)/.exec(location.hash);
  if (match) {
    sessionStorage.setItem(TOKEN_KEY, match[1]);
    // The token leaves the address bar, so it is not bookmarked or shown over a shoulder.
    history.replaceState(null, '', location.pathname + location.search);
  }
  return sessionStorage.getItem(TOKEN_KEY);
}

const token = takeToken();
const $ = (id) => document.getElementById(id);

function notice(text, info) {
  const box = $('notice');
  box.textContent = text;
  box.className = info ? 'info' : '';
  box.hidden = !text;
}

async function api(path, body) {
  const init = { headers: { Authorization: 'Bearer ' + token } };
  if (body !== undefined) {
    init.method = 'POST';
    init.headers['Content-Type'] = 'application/json';
    init.body = JSON.stringify(body);
  }
  const response = await fetch('/api/' + path, init);
  const data = await response.json().catch(() => ({ error: response.statusText }));
  if (response.status === 401) {
    throw new Error('アクセストークンが違います: ノードが起動時に表示したアドレスを開いてください');
  }
  if (!response.ok) {
    const error = new Error(data.error || response.statusText);
    error.data = data;
    error.status = response.status;
    throw error;
  }
  return data;
}

// Runs an action and shows its failure instead of losing it.
async function attempt(action) {
  try {
    return await action();
  } catch (error) {
    notice(error.message);
    return undefined;
  }
}

function cell(row, text, className) {
  const td = document.createElement('td');
  td.textContent = text === undefined || text === null ? '' : String(text);
  if (className) td.className = className;
  row.appendChild(td);
  return td;
}

function actionCell(row, actions) {
  const td = cell(row, '', 'actions');
  for (const [label, run] of actions) {
    const button = document.createElement('button');
    button.type = 'button';
    button.textContent = label;
    button.addEventListener('click', () => attempt(run));
    td.appendChild(button);
  }
}

// The row's share link to the clipboard; where the browser keeps the clipboard from a page
// served over plain HTTP to another host, the link is shown to be copied by hand.
async function copyLink(item) {
  try {
    await navigator.clipboard.writeText(item.link);
    notice('リンクをコピーしました: ' + item.name, true);
  } catch {
    window.prompt('リンク', item.link);
  }
}

// columns: [value of the item, class] pairs; actions: [label, function] pairs per item.
function fill(tableId, items, columns, actions) {
  const table = $(tableId);
  const body = table.querySelector('tbody');
  // A phone's width shows rows as cards without the header: numbers carry their column's name.
  const labels = [...table.querySelectorAll('thead th')].map((th) => th.textContent);
  const rows = items.map((item) => {
    const row = document.createElement('tr');
    if (item.hash) row.dataset.hash = item.hash;
    columns.forEach(([value, className], i) => {
      const classes = typeof className === 'function' ? className(item) : className;
      cell(row, value(item), classes).dataset.label = labels[i];
    });
    if (actions) actionCell(row, actions(item));
    return row;
  });
  body.replaceChildren(...rows);
}

// Lists come a window at a time: the page asks for the rows it shows, sorted as the header
// says, and steps through the rest with the pager under the table.
const PAGE_ROWS_KEY = 'mivel-page-rows';
const windows = {};

function pageRows() {
  return Number(sessionStorage.getItem(PAGE_ROWS_KEY)) || 200;
}

function windowOf(list) {
  if (!windows[list]) windows[list] = { offset: 0, sort: '', order: 'asc' };
  return windows[list];
}

function windowQuery(list) {
  const w = windowOf(list);
  let query = 'offset=' + w.offset + '&limit=' + pageRows();
  if (w.sort) query += '&sort=' + w.sort;
  if (w.sort || w.order === 'desc') query += '&order=' + w.order;
  return query;
}

// What the page holds of each list it follows: the query, the revision, the rows by key.
const held = {};

// Fetches a window of a list, asking only for what changed since the rows held: rows unchanged
// come as their id alone. A list that shrank below the window is asked again from its last
// page. The answer says "unchanged" when the window is as it was, so nothing is drawn anew.
async function fetchWindow(list, path) {
  const separator = path.includes('?') ? '&' : '?';
  const ask = (since) => api(path + separator + windowQuery(list) + '&since=' + since);
  const query = () => path + separator + windowQuery(list);
  const before = held[list] && held[list].query === query() ? held[list] : null;
  let data = await ask(before ? before.revision : '0');
  const w = windowOf(list);
  if (w.offset > 0 && w.offset >= data.total) {
    w.offset = Math.max(0, Math.floor((data.total - 1) / pageRows()) * pageRows());
    data = await ask('0');
  }
  const isId = (row) => typeof row === 'number';
  const idOf = (row) => (isId(row) ? row : row.id);
  let rows = data[list];
  const unchanged = !data.full && before !== null && rows.every(isId) &&
      rows.map(idOf).join(',') === before.order;
  if (!data.full) {
    rows = rows.map((row) => (isId(row) ? (before ? before.rows.get(row) : undefined) : row));
    // A row that moved into the window unchanged is not held: the window comes whole.
    if (rows.some((row) => row === undefined)) {
      data = await ask('0');
      rows = data[list];
    }
  }
  held[list] = {
    query: query(),
    revision: data.revision,
    rows: new Map(rows.map((row) => [row.id, row])),
    order: rows.map(idOf).join(','),
  };
  data[list] = rows;
  data.unchanged = unchanged;
  return data;
}

// The pager under a list's table: previous, "FIRST–LAST of TOTAL", next.
function showPager(list, data) {
  const table = $(list);
  let pager = $(list + '-pager');
  if (!pager) {
    pager = document.createElement('p');
    pager.id = list + '-pager';
    pager.className = 'pager';
    const previous = document.createElement('button');
    previous.type = 'button';
    previous.className = 'previous';
    previous.textContent = '◀ 前へ';
    const text = document.createElement('span');
    text.className = 'range';
    const next = document.createElement('button');
    next.type = 'button';
    next.className = 'next';
    next.textContent = '次へ ▶';
    const step = (direction) => {
      const w = windowOf(list);
      w.offset = Math.max(0, w.offset + direction * pageRows());
      refresh();
    };
    previous.addEventListener('click', () => step(-1));
    next.addEventListener('click', () => step(1));
    pager.append(previous, text, next);
    table.parentElement.after(pager);
  }
  const shown = data[list].length;
  const first = shown ? data.offset + 1 : 0;
  pager.querySelector('.range').textContent =
      first + '–' + (data.offset + shown) + ' of ' + data.total;
  pager.querySelector('.previous').disabled = data.offset === 0;
  pager.querySelector('.next').disabled = data.offset + shown >= data.total;
}

// A header with a column name sorts by it; a second click reverses. At a phone's width the
// headers are hidden: a control above the list chooses the column and the order instead.
function sortable(list) {
  const table = $(list);
  const headers = [...table.querySelectorAll('thead th[data-sort]')];
  const sorter = document.createElement('p');
  sorter.className = 'sorter bar';
  const column = document.createElement('select');
  column.setAttribute('aria-label', '並べ替え');
  column.append(new Option('—', ''));
  for (const th of headers) column.append(new Option(th.textContent, th.dataset.sort));
  const order = document.createElement('select');
  order.setAttribute('aria-label', '順');
  order.append(new Option('▲ 昇順', 'asc'), new Option('▼ 降順', 'desc'));
  sorter.append(column, order);
  table.parentElement.before(sorter);

  const sortBy = (sort, direction) => {
    const w = windowOf(list);
    w.sort = sort;
    w.order = direction;
    w.offset = 0;
    for (const th of headers) {
      if (th.dataset.sort === sort) {
        th.setAttribute('aria-sort', direction === 'asc' ? 'ascending' : 'descending');
      } else {
        th.removeAttribute('aria-sort');
      }
    }
    column.value = sort;
    order.value = direction;
    refresh();
  };
  for (const th of headers) {
    th.addEventListener('click', () => {
      const w = windowOf(list);
      const reverse = w.sort === th.dataset.sort && w.order === 'asc';
      sortBy(th.dataset.sort, reverse ? 'desc' : 'asc');
    });
  }
  column.addEventListener('change', () => sortBy(column.value, order.value));
  order.addEventListener('change', () => sortBy(column.value, order.value));
}

// Views.

const views = {};
let current = 'search';

views.search = async () => {
  const data = await api('searchwords');
  const list = $('search-words-list');
  list.replaceChildren(...data.words.map((word) => {
    const li = document.createElement('li');
    li.textContent = word;
    const remove = document.createElement('button');
    remove.type = 'button';
    remove.textContent = '×';
    remove.title = 'unsearch';
    remove.addEventListener('click', () => attempt(async () => {
      await api('searchwords/remove', { words: word });
      await views.search();
    }));
    li.appendChild(remove);
    return li;
  }));
  const words = $('search-words').value.trim();
  if (words) await showKeys(words);
};

async function showKeys(words) {
  // The node reads "%" and a hash as a search for that file in any mode but trip.
  const mode = $('search-mode').value;
  const data = await fetchWindow('keys', 'keys?mode=' + mode + '&words=' + encodeURIComponent(words));
  $('hits').textContent = 'hit(' + data.total + ')';
  showPager('keys', data);
  if (data.unchanged) return;
  fill('keys', data.keys, [
    [(k) => k.name, 'name'],
    [(k) => k.sizeText, 'number'],
    [(k) => k.popularity, 'number'],
    [(k) => k.type, 'wide'],
  ], (k) => [['ダウンロード', async () => {
    await api('downloads', { hash: k.hash });
    notice('ダウンロード: ' + k.name, true);
    await showKeys(words);
  }], ['リンクをコピー', () => copyLink(k)]]);
}

views.downloads = async () => {
  const data = await fetchWindow('downloads', 'downloads');
  showPager('downloads', data);
  if (data.unchanged) return;
  fill('downloads', data.downloads, [
    [(d) => d.name, 'name'],
    [(d) => d.sizeText, 'number'],
    [(d) => d.sources, 'number wide'],
    [(d) => d.stateText, (d) => (d.state === 'failed' ? 'state failed' : 'state')],
    [(d) => d.progressText, 'number progress'],
    [(d) => d.rateText, 'number wide'],
    [(d) => d.leftText, 'number wide'],
  ], (d) => [
    ['キャッシュ強制変換', () => api('downloads/decode', { hash: d.hash })],
    ['ダウンロード削除', async () => {
      await api('downloads/remove', { hash: d.hash });
      await views.downloads();
    }],
  ]);
};

views.cache = async () => {
  const words = $('cache-words').value.trim();
  const data = await fetchWindow('cache', 'cache?words=' + encodeURIComponent(words));
  showPager('cache', data);
  if (data.unchanged) return;
  fill('cache', data.cache, [
    [(c) => c.name, 'name'],
    [(c) => c.sizeText, 'number'],
    [(c) => c.percentText, 'number'],
    [(c) => c.referredBlocks, 'number wide'],
  ], (c) => [
    ['ダウンロード登録', () => api('downloads', { hash: c.hash })],
    ['キャッシュ強制変換', () => api('downloads/decode', { hash: c.hash })],
    ['キャッシュ削除', async () => {
      if (!confirm(c.name + '\nキャッシュ削除?')) return;
      try {
        await api('cache/delete', { hash: c.hash });
      } catch (error) {
        // The node's only copy of the file goes only when asked again.
        if (error.status !== 409 || !confirm(ONLY_COPY_QUESTION)) throw error;
        await api('cache/delete', { hash: c.hash, force: true });
      }
      await views.cache();
    }],
    ['リンクをコピー', () => copyLink(c)],
  ]);
};

views.tasks = async () => {
  const data = await fetchWindow('tasks', 'tasks');
  showPager('tasks', data);
  if (data.unchanged) return;
  fill('tasks', data.tasks, [
    [(t) => t.type],
    [(t) => t.target, 'name'],
    [(t) => t.percentText, 'number'],
    [(t) => t.rateText, 'number'],
  ]);
};

views.nodes = async () => {
  const data = await fetchWindow('nodes', 'nodes');
  showPager('nodes', data);
  if (data.unchanged) return;
  fill('nodes', data.nodes, [
    [(n) => n.type],
    [(n) => n.address],
    [(n) => n.score, 'number wide'],
    [(n) => n.speedText, 'number'],
    [(n) => n.rateText, 'number'],
    [(n) => n.ageText, 'number'],
    [(n) => n.keywords[0], 'wide'],
    [(n) => n.keywords[1], 'wide'],
    [(n) => n.keywords[2], 'wide'],
  ]);
};

let settingsShown = false;

async function showSettings() {
  const fields = $('settings-fields');
  const data = await api('settings');
  const presets = document.createElement('datalist');
  presets.id = 'speed-presets';
  for (const preset of data.speedPresets) {
    const option = document.createElement('option');
    option.value = preset.label;
    option.textContent = preset.value + ' KB/S (' + preset.label + ')';
    presets.appendChild(option);
  }
  fields.replaceChildren(presets, ...data.settings.map((setting) => {
    const label = document.createElement('label');
    const title = document.createElement('span');
    title.textContent = setting.label;
    label.appendChild(title);
    const box = document.createElement('span');
    box.className = setting.words > 1 ? 'words' : '';
    const count = Math.max(setting.words, 1);
    for (let i = 0; i < count; ++i) {
      const input = document.createElement('input');
      input.name = setting.name;
      input.value = setting.words > 0 ? (setting.value[i] || '') : setting.value.join(' ');
      if (setting.name === 'speed') input.setAttribute('list', 'speed-presets');
      box.appendChild(input);
    }
    label.appendChild(box);
    return label;
  }));
  settingsShown = true;
}

async function applySettings(event) {
  event.preventDefault();
  const changes = {};
  for (const input of $('settings-fields').querySelectorAll('input')) {
    const value = input.value;
    if (changes[input.name] === undefined) {
      changes[input.name] = value;
    } else {
      changes[input.name] = [].concat(changes[input.name], value);
    }
  }
  $('apply-state').textContent = '設定中…';
  try {
    const outcome = await api('settings', changes);
    notice(outcome.messages.map((m) => m.text).join('\n'), true);
  } catch (error) {
    const messages = error.data && error.data.messages;
    notice(messages ? messages.map((m) => m.text).join('\n') : error.message);
  } finally {
    $('apply-state').textContent = '';
    await attempt(showSettings);
  }
}

function showStatus(status) {
  const figures = [
    ['通信速度', status.rateText],
    ['ノード数', status.nodes],
    ['DL予約数', status.downloads],
    ['キー数', status.keys],
    ['利用可能', status.cacheSpace ? status.cacheSpace.availableText : '-'],
    ['利用中', status.cacheSpace ? status.cacheSpace.usedText : '-'],
    ['合計', status.cacheSpace ? status.cacheSpace.totalText : '-'],
    ['初期ノード', status.nodeReferenceFile],
    ['自局ノード', status.selfText],
  ];
  const list = $('status');
  list.replaceChildren();
  for (const [name, value] of figures) {
    const dt = document.createElement('dt');
    dt.textContent = name;
    const dd = document.createElement('dd');
    dd.textContent = String(value);
    list.append(dt, dd);
  }
  $('summary').textContent = 'ノード ' + status.nodes + ' / キー ' + status.keys + ' / DL ' +
      status.downloads + ' / ' + status.rateText;
}

views.cockpit = async () => {
  if (!settingsShown) await showSettings();
};

async function refreshStatus() {
  showStatus(await api('status'));
}

// Refreshing: the shown view and the status line, on every event line and every few seconds
// for the lists whose figures move without one; never two refreshes at once.
let refreshing = false;
let again = false;

async function refresh() {
  if (refreshing) {
    again = true;
    return;
  }
  refreshing = true;
  try {
    do {
      again = false;
      await attempt(async () => {
        await refreshStatus();
        await views[current]();
      });
    } while (again);
  } finally {
    refreshing = false;
  }
}

function show(view) {
  current = view;
  for (const button of document.querySelectorAll('#tabs button')) {
    button.classList.toggle('active', button.dataset.view === view);
  }
  for (const section of document.querySelectorAll('.view')) {
    section.hidden = section.id !== 'view-' + view;
  }
  refresh();
}

// The event stream, read with fetch so that it carries the token like every call.
function addEvent(line) {
  const list = $('events');
  const item = document.createElement('li');
  item.textContent = line.stamped;
  list.prepend(item);
  while (list.children.length > 100) list.lastChild.remove();
}

async function followEvents() {
  for (;;) {
    try {
      const response = await fetch('/api/events', { headers: { Authorization: 'Bearer ' + token } });
      if (!response.ok) throw new Error(response.statusText);
      const reader = response.body.getReader();
      const decoder = new TextDecoder();
      let pending = '';
      for (;;) {
        const { value, done } = await reader.read();
        if (done) break;
        pending += decoder.decode(value, { stream: true });
        let end;
        while ((end = pending.indexOf('\n\n')) >= 0) {
          const message = pending.slice(0, end);
          pending = pending.slice(end + 2);
          const data = message.split('\n').filter((l) => l.startsWith('data: '))
              .map((l) => l.slice(6)).join('\n');
          if (!data) continue;
          addEvent(JSON.parse(data));
          refresh();
        }
      }
    } catch (error) {
      // The node restarted or the network dropped: try again shortly.
    }
    await new Promise((resolve) => setTimeout(resolve, 3000));
  }
}

function start() {
  if (!token) {
    notice('アクセストークンがありません: ノードが起動時に表示したアドレス (http://…/#token=…) を開いてください');
    return;
  }
  for (const button of document.querySelectorAll('#tabs button')) {
    button.addEventListener('click', () => show(button.dataset.view));
  }
  $('search-form').addEventListener('submit', (event) => {
    event.preventDefault();
    const words = $('search-words').value.trim();
    if (!words) return;
    if (/^mivel:/i.test(words)) {
      attempt(async () => {
        const added = await api('downloads', { link: words });
        notice('ダウンロード: ' + (added.name || added.hash), true);
        $('search-words').value = '';
      });
      return;
    }
    attempt(async () => {
      notice('');
      windowOf('keys').offset = 0;
      await api('searchwords', { words });
      await views.search();
    });
  });
  $('link-form').addEventListener('submit', (event) => {
    event.preventDefault();
    const link = $('link-text').value.trim();
    if (!link) return;
    attempt(async () => {
      const added = await api('downloads', { link });
      notice('ダウンロード: ' + (added.name || added.hash), true);
      $('link-text').value = '';
      await views.downloads();
    });
  });
  $('cache-form').addEventListener('submit', (event) => {
    event.preventDefault();
    windowOf('cache').offset = 0;
    attempt(views.cache);
  });
  for (const list of ['keys', 'downloads', 'cache', 'tasks', 'nodes']) {
    sortable(list);
  }
  const rows = $('page-rows');
  rows.value = String(pageRows());
  rows.addEventListener('change', () => {
    sessionStorage.setItem(PAGE_ROWS_KEY, rows.value);
    for (const list of Object.keys(windows)) windows[list].offset = 0;
    refresh();
  });
  $('settings-form').addEventListener('submit', applySettings);
  $('settings-reset').addEventListener('click', () => attempt(showSettings));
  setInterval(refresh, LIVE_REFRESH_MS);
  followEvents();
  show('search');
}

start();
