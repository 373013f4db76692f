// The main page: the twelve modes, their preparation, launch and stop, keys and options, the
// overlay switch, calibration and the log. Everything that needs the machine goes through
// window.velmora.api; operations that this launcher does not offer yet are reported, not fatal.
(function () {
  'use strict';

  var MODES = [
    { key: 'mushroom', name: 'Сбор грибов', desc: 'Ходит по лесу и собирает грибы', hotkey: true, options: ['manual_key', 'stop_overweight'] },
    { key: 'rock', name: 'Карьер', desc: 'Добывает камень в карьере', hotkey: true, options: ['manual_key', 'stop_overweight'] },
    { key: 'farm', name: 'Ферма', desc: 'Сажает, поливает и собирает урожай', hotkey: true, options: ['manual_key'] },
    { key: 'gather', name: 'Собиратель', desc: 'Подсвечивает ресурсы рядом; работает вместе с другим ботом', hotkey: false, options: [] },
    { key: 'lumber', name: 'Лесник', desc: 'Рубит деревья и собирает ветки', hotkey: true, options: ['manual_key', 'stop_overweight'] },
    { key: 'build', name: 'Стройка', desc: 'Проходит мини-игры на стройке', hotkey: true, options: [] },
    { key: 'electric', name: 'Электрик', desc: 'Решает щитки электрика', hotkey: true, options: [] },
    { key: 'afk', name: 'Анти-AFK', desc: 'Не даёт игре выкинуть за бездействие', hotkey: false, options: [] },
    { key: 'hunter', name: 'Охотник', desc: 'Проходит мини-игру охоты', hotkey: true, options: [] },
    { key: 'fishing', name: 'Рыбалка', desc: 'Забрасывает, подсекает и вываживает', hotkey: true, options: ['boat', 'bait_change', 'bait_limit', 'keep_mode'] },
    { key: 'clicker', name: 'Кликер', desc: 'Нажимает клавишу или кнопку мыши с интервалом', hotkey: true, options: ['click_key', 'click_interval', 'click_mode', 'mouse_button'] },
    { key: 'gym', name: 'Качалка', desc: 'Тренируется в спортзале', hotkey: true, options: [] }
  ];

  var OPTION_DEFS = {
    manual_key: { label: 'Ручное перемещение', type: 'key', def: 121 },
    stop_overweight: { label: 'Стоп при перевесе', type: 'bool', def: true },
    boat: { label: 'Рыбалка с лодки', type: 'bool', def: false },
    bait_change: { label: 'Менять наживку', type: 'bool', def: true },
    bait_limit: { label: 'Забросов на наживку', type: 'number', def: 20, min: 1, max: 500 },
    keep_mode: { label: 'Что оставлять', type: 'select', def: 'all', choices: [['all', 'Всё'], ['rare', 'Редкое'], ['none', 'Ничего']] },
    click_key: { label: 'Клавиша клика', type: 'key', def: 69 },
    click_interval: { label: 'Интервал, мс', type: 'number', def: 250, min: 20, max: 60000 },
    click_mode: { label: 'Режим', type: 'select', def: 'press', choices: [['press', 'Нажатие'], ['hold', 'Удержание']] },
    mouse_button: { label: 'Кнопка мыши', type: 'select', def: 'none', choices: [['none', 'Нет'], ['left', 'Левая'], ['right', 'Правая']] }
  };

  var PREP_TEXT = {
    idle: 'Не подготовлен', checking: 'Проверка файлов…', downloading: 'Загрузка…',
    installing: 'Установка…', ready: 'Готов к запуску', error: 'Ошибка подготовки'
  };

  var state = {
    selected: null,
    running: [],
    stopping: {},
    prep: {},        // mode → last preparation status
    busy: {},        // mode → an action is in progress
    settings: {},
    logOpen: false,
    capture: null,
    flash: {},       // mode → its download just finished; shown ready for a moment before the launch
    speed: {},       // mode → {t, bytes, rate} samples of its download
    names: {}
  };
  MODES.forEach(function (m) { state.names[m.key] = m.name; });

  var $ = function (id) { return document.getElementById(id); };

  // ---- bridge -----------------------------------------------------------------------------------
  function has(op) {
    return !!(window.velmora && window.velmora.api && typeof window.velmora.api[op] === 'function');
  }
  function missingText(op) {
    return 'Функция «' + op + '» пока недоступна в этой версии лаунчера.';
  }
  function call(op) {
    var args = Array.prototype.slice.call(arguments, 1);
    if (!has(op)) return Promise.reject(Object.assign(new Error(missingText(op)), { missing: true }));
    return window.velmora.api[op].apply(null, args);
  }
  // Russian words for what an operation answered.
  function explain(error, mode) {
    if (error === 'busy') return 'Сейчас работает другой бот. Остановите его, чтобы запустить этот.';
    if (error === 'not_ready') return 'Бот ещё не установлен. Нажмите «Запустить» — лаунчер скачает его файлы.';
    if (error === 'уже запущен') return 'Этот бот уже запущен.';
    if (error === 'не запущен') return 'Этот бот сейчас не запущен.';
    if (!error) return 'Не получилось. Попробуйте ещё раз.';
    return String(error);
  }

  // ---- messages ---------------------------------------------------------------------------------
  function toast(text, kind, ms) {
    var el = document.createElement('div');
    el.className = 'toast ' + (kind || '');
    el.setAttribute('role', kind === 'error' ? 'alert' : 'status');
    el.textContent = text;
    $('toasts').appendChild(el);
    setTimeout(function () { el.remove(); }, ms || 5200);
    return el;
  }
  function notify(kind) { if (has('play_notification')) call('play_notification', kind).catch(function () {}); }

  var missingNoted = {};
  function noteMissing(ops) {
    var fresh = ops.filter(function (op) { return !has(op) && !missingNoted[op]; });
    fresh.forEach(function (op) { missingNoted[op] = true; });
    var all = Object.keys(missingNoted);
    if (!all.length) return;
    var n = $('notice');
    n.hidden = false;
    var words = all.map(describeOp).filter(function (w, i, list) { return list.indexOf(w) === i; });
    n.textContent = 'Пока недоступно в этой версии лаунчера: ' + words.join(', ') + '.';
  }
  function describeOp(op) {
    return ({
      prepare_bot: 'скачивание ботов', bot_prepare_status: 'скачивание ботов', bot_ready: 'скачивание ботов',
      get_mode_settings: 'настройки и клавиши', save_mode_settings: 'настройки и клавиши', save_mode_config: 'настройки и клавиши',
      set_overlay_enabled: 'оверлей', start_calibration: 'калибровка', calibration_status: 'калибровка',
      read_auth: 'вход в аккаунт', write_auth: 'вход в аккаунт', save_diagnostics: 'отчёт для поддержки'
    })[op] || op;
  }

  // ---- keys -------------------------------------------------------------------------------------
  function vkLabel(code) {
    if (code === 4) return 'СКМ';
    if (code === 5) return 'Мышь 4';
    if (code === 6) return 'Мышь 5';
    if (code >= 112 && code <= 123) return 'F' + (code - 111);
    if (code >= 65 && code <= 90) return String.fromCharCode(code);
    if (code >= 48 && code <= 57) return String.fromCharCode(code);
    return 'Клавиша ' + code;
  }
  // Windows virtual-key codes from what the browser reports.
  function vkFromEvent(e) {
    var c = e.code || '';
    var m;
    if ((m = /^F(\d{1,2})$/.exec(c)) && +m[1] >= 1 && +m[1] <= 24) return 111 + +m[1];
    if ((m = /^Key([A-Z])$/.exec(c))) return m[1].charCodeAt(0);
    if ((m = /^Digit(\d)$/.exec(c))) return 48 + +m[1];
    if ((m = /^Numpad(\d)$/.exec(c))) return 96 + +m[1];
    var named = { Space: 32, Tab: 9, Enter: 13, Backspace: 8, ShiftLeft: 160, ShiftRight: 161, ControlLeft: 162,
      ControlRight: 163, AltLeft: 164, AltRight: 165, CapsLock: 20, Insert: 45, Delete: 46, Home: 36, End: 35,
      PageUp: 33, PageDown: 34, ArrowLeft: 37, ArrowUp: 38, ArrowRight: 39, ArrowDown: 40, Backquote: 192 };
    if (named[c]) return named[c];
    return e.keyCode || null;
  }

  function startCapture(button, onKey) {
    stopCapture();
    var previous = button.textContent;
    button.classList.add('capturing');
    button.textContent = 'Нажмите…';
    function finish(code) {
      stopCapture();
      if (code === null) { button.textContent = previous; return; }
      onKey(code);
    }
    function key(e) {
      e.preventDefault();
      e.stopPropagation();
      if (e.key === 'Escape') return finish(null);
      var vk = vkFromEvent(e);
      if (vk) finish(vk);
    }
    function mouse(e) {
      // The middle and the two extra mouse buttons can be keys too; a plain click elsewhere cancels.
      var code = { 1: 4, 3: 5, 4: 6 }[e.button];
      if (code) { e.preventDefault(); finish(code); } else if (e.target !== button) finish(null);
    }
    document.addEventListener('keydown', key, true);
    document.addEventListener('mousedown', mouse, true);
    state.capture = { button: button, key: key, mouse: mouse, previous: previous };
  }
  function stopCapture() {
    var c = state.capture;
    if (!c) return;
    document.removeEventListener('keydown', c.key, true);
    document.removeEventListener('mousedown', c.mouse, true);
    c.button.classList.remove('capturing');
    state.capture = null;
  }

  // ---- cards ------------------------------------------------------------------------------------
  function buildCards() {
    var grid = $('grid');
    MODES.forEach(function (m) {
      var card = document.createElement('div');
      card.className = 'card';
      card.dataset.mode = m.key;
      // A card is chosen from the keyboard too: Tab to it, Enter or Space.
      card.tabIndex = 0;
      card.setAttribute('role', 'button');
      card.setAttribute('aria-label', m.name);
      card.innerHTML =
        '<div class="card-top"><div class="card-name"></div><span class="badge">…</span></div>' +
        '<div class="card-desc"></div>' +
        '<div class="card-bar" hidden><i></i></div>' +
        '<div class="card-actions"><button class="btn launch">Запустить</button></div>';
      card.querySelector('.card-name').textContent = m.name;
      card.querySelector('.card-desc').textContent = m.desc;
      card.addEventListener('click', function () { select(m.key); });
      card.addEventListener('keydown', function (e) {
        if (e.target !== card || (e.key !== 'Enter' && e.key !== ' ')) return;
        e.preventDefault();
        select(m.key);
      });
      card.querySelector('.launch').addEventListener('click', function (e) {
        e.stopPropagation();
        select(m.key);
        primaryAction(m.key);
      });
      grid.appendChild(card);
    });
  }

  function modeState(key) {
    if (state.running.indexOf(key) >= 0) return state.stopping[key] ? 'stopping' : 'running';
    if (state.stopping[key]) return 'stopping';
    var p = state.prep[key];
    if (p && (p.state === 'checking' || p.state === 'downloading' || p.state === 'installing')) return 'preparing';
    if (state.busy[key]) return state.flash[key] ? 'ready' : 'working';
    if (p && p.state === 'error') return 'error';
    return 'stopped';
  }

  function megabytes(n) {
    if (!(n > 0)) return '0';
    return (n / 1048576).toFixed(n >= 10485760 ? 0 : 1).replace('.', ',');
  }
  function bytes(n) { return megabytes(n) + ' МБ'; }
  // Russian counts: 1 файл, 2 файла, 5 файлов, 11 файлов, 21 файл.
  function plural(n, one, few, many) {
    var d = Math.abs(n) % 100, u = d % 10;
    if (d >= 11 && d <= 14) return many;
    if (u === 1) return one;
    if (u >= 2 && u <= 4) return few;
    return many;
  }
  function count(n, one, few, many) { return n + '\u00a0' + plural(n, one, few, many); }
  function duration(seconds) {
    var s = Math.max(1, Math.ceil(seconds));
    if (s < 60) return s + ' с';
    var m = Math.floor(s / 60);
    if (m < 60) return m + ' мин ' + (s % 60) + ' с';
    return Math.floor(m / 60) + ' ч ' + (m % 60) + ' мин';
  }
  // The page's number words, open to the window tests as well.
  window.velmoraFormat = { plural: plural, count: count, duration: duration, megabytes: megabytes };

  // Speed over the last few seconds, so that one slow piece does not swing the estimate.
  function sampleSpeed(key, p) {
    var now = Date.now();
    var sp = state.speed[key];
    if (!sp || p.done_bytes < sp.bytes) sp = state.speed[key] = { t: now, bytes: p.done_bytes, rate: 0, samples: [] };
    sp.samples.push([now, p.done_bytes]);
    while (sp.samples.length > 2 && now - sp.samples[0][0] > 4000) sp.samples.shift();
    var first = sp.samples[0];
    if (now - first[0] >= 500) sp.rate = (p.done_bytes - first[1]) * 1000 / (now - first[0]);
    sp.bytes = p.done_bytes;
    return sp.rate;
  }
  function progressText(key, p) {
    if (p.state !== 'downloading' || !(p.total_bytes > 0)) return PREP_TEXT[p.state];
    var parts = [megabytes(p.done_bytes) + ' из ' + bytes(p.total_bytes)];
    var rate = sampleSpeed(key, p);
    if (rate > 0) {
      parts.push((rate / 1048576).toFixed(rate >= 10485760 ? 0 : 1).replace('.', ',') + ' МБ/с');
      var left = Math.max(0, p.total_bytes - p.done_bytes);
      parts.push(left > 0 ? 'осталось ' + duration(left / rate) : 'почти готово');
    }
    if (p.files_total > 0) parts.push(count(p.files_total, 'файл', 'файла', 'файлов'));
    return parts.join(' · ');
  }

  function render() {
    MODES.forEach(function (m) {
      var card = document.querySelector('.card[data-mode="' + m.key + '"]');
      var s = modeState(m.key);
      card.dataset.state = s;
      card.classList.toggle('selected', state.selected === m.key);
      var badge = card.querySelector('.badge');
      var button = card.querySelector('.launch');
      var bar = card.querySelector('.card-bar');
      var p = state.prep[m.key];
      badge.className = 'badge';
      button.disabled = false;
      button.classList.remove('stop');
      button.title = '';
      bar.hidden = true;
      if (s === 'running') {
        badge.textContent = 'Работает'; badge.classList.add('running');
        button.textContent = 'Остановить'; button.classList.add('stop');
      } else if (s === 'stopping') {
        badge.textContent = 'Останавливается'; badge.classList.add('busy');
        button.textContent = 'Остановка…'; button.disabled = true;
      } else if (s === 'preparing') {
        badge.textContent = PREP_TEXT[p.state]; badge.classList.add('busy');
        button.textContent = 'Подготовка…'; button.disabled = true;
        if (p.total_bytes > 0) {
          bar.hidden = false;
          bar.firstChild.style.width = Math.min(100, 100 * p.done_bytes / p.total_bytes).toFixed(1) + '%';
        }
      } else if (s === 'ready') {
        badge.textContent = 'Готов'; badge.classList.add('running');
        button.textContent = 'Запуск…'; button.disabled = true;
      } else if (s === 'working') {
        badge.textContent = 'Запуск…'; badge.classList.add('busy');
        button.disabled = true;
      } else if (s === 'error') {
        badge.textContent = 'Ошибка'; badge.classList.add('error');
        button.textContent = 'Повторить';
      } else {
        badge.textContent = p && p.state === 'ready' ? 'Готов' : 'Остановлен';
        // One word fits every card; the launch prepares the mode first whenever it needs to.
        button.textContent = 'Запустить';
        if (has('prepare_bot') && !(p && p.state === 'ready')) button.title = 'Перед запуском лаунчер проверит файлы бота и скачает недостающие';
      }
    });
    renderPanel();
  }

  // ---- actions ----------------------------------------------------------------------------------
  function primaryAction(key) {
    if (state.busy[key]) return;
    var s = modeState(key);
    if (s === 'running') return stop(key);
    if (s === 'stopped' || s === 'error') return prepareThenLaunch(key);
  }

  function prepareThenLaunch(key) {
    state.busy[key] = true;
    render();
    var prepared = has('prepare_bot') ? prepare(key) : Promise.resolve(true);
    return prepared.then(function (ok) {
      if (!ok) return;
      var p = state.prep[key];
      if (!(p && p.total_bytes > 0)) return launch(key);
      // After a download the player sees the mode ready before it starts.
      state.flash[key] = true;
      render();
      // It stays shown as ready until the launch has answered.
      return new Promise(function (resolve) { setTimeout(resolve, 900); }).then(function () { return launch(key); });
    }).catch(function (e) {
      toast(e.message || String(e), 'error');
    }).then(function () {
      delete state.busy[key];
      delete state.flash[key];
      render();
    });
  }

  function launch(key) {
    return call('launch_bot', key).then(function (r) {
      if (r && r.ok) {
        toast('«' + state.names[key] + '» запущен.' + (hotkeyMode(key) ? ' В игре нажмите ' + keyLabel(key, 'start_key') + ', чтобы бот начал работу.' : ''), 'ok');
        notify('success');
        if (state.running.indexOf(key) < 0) state.running.push(key);
      } else {
        toast(explain(r && r.error, key), 'error');
        notify('error');
      }
    });
  }

  // Starts or joins the mode's preparation and follows it until it is ready or failed.
  function prepare(key) {
    return call('prepare_bot', key).then(function (r) {
      if (!r || !r.ok) {
        state.prep[key] = { state: 'error', error: explain(r && r.error, key) };
        toast(state.prep[key].error, 'error');
        return false;
      }
      state.prep[key] = { state: r.state, done_bytes: 0, total_bytes: 0 };
      delete state.speed[key];
      render();
      if (r.state === 'ready') return true;
      if (!has('bot_prepare_status')) { noteMissing(['bot_prepare_status']); return false; }
      return new Promise(function (resolve) {
        (function poll() {
          call('bot_prepare_status', key).then(function (st) {
            state.prep[key] = st || { state: 'error' };
            render();
            if (st && st.state === 'ready') return resolve(true);
            if (!st || st.state === 'error' || st.state === 'idle') {
              toast((st && st.error) || 'Не удалось подготовить бота.', 'error');
              return resolve(false);
            }
            setTimeout(poll, 400);
          }).catch(function (e) { toast(e.message, 'error'); resolve(false); });
        })();
      });
    });
  }

  function stop(key) {
    state.stopping[key] = true;
    render();
    return call('stop_bot', key).then(function (r) {
      if (!r || !r.ok) { delete state.stopping[key]; toast(explain(r && r.error, key), 'error'); }
      else toast('«' + state.names[key] + '» останавливается…');
    }).catch(function (e) { delete state.stopping[key]; toast(e.message, 'error'); }).then(render);
  }

  function pollRunning() {
    call('running').then(function (list) {
      state.running = Array.isArray(list) ? list : [];
      Object.keys(state.stopping).forEach(function (k) {
        if (state.running.indexOf(k) < 0) delete state.stopping[k];
      });
      render();
    }).catch(function () {}).then(function () { setTimeout(pollRunning, 1000); });
  }

  // ---- the side panel ---------------------------------------------------------------------------
  function hotkeyMode(key) { return MODES.filter(function (m) { return m.key === key; })[0].hotkey; }
  function entry(key) { return state.settings[key] || {}; }
  function keyLabel(key, field) {
    var v = entry(key)[field];
    if (typeof v === 'number') return vkLabel(v);
    return field === 'start_key' ? 'F4' : 'F5';
  }

  function select(key) {
    if (state.selected === key) return;
    stopCapture();
    state.selected = key;
    $('log-toggle').disabled = false;
    buildOptions();
    render();
    if (state.logOpen) refreshLog();
    if (has('bot_prepare_status') && !state.prep[key]) {
      call('bot_prepare_status', key).then(function (st) { if (st && st.ok) { state.prep[key] = st; render(); } }).catch(function () {});
    }
  }

  function renderPanel() {
    var key = state.selected;
    if (!key) return;
    var s = modeState(key);
    var p = state.prep[key];
    $('p-name').textContent = state.names[key];
    $('p-state').textContent = ({
      running: 'Бот работает', stopping: 'Бот останавливается…', working: 'Запуск…',
      preparing: p ? PREP_TEXT[p.state] : '', error: (p && p.error) || 'Ошибка подготовки',
      ready: 'Готов к запуску — запускаем…',
      stopped: p && p.state === 'ready' ? 'Готов к запуску' : 'Бот не запущен'
    })[s];
    var showBar = (s === 'preparing' || s === 'ready') && p;
    $('p-progress').hidden = !showBar;
    if (showBar) {
      var pct = p.total_bytes > 0 ? Math.min(100, 100 * p.done_bytes / p.total_bytes) : 0;
      $('p-progress-fill').style.width = pct.toFixed(1) + '%';
      $('p-progress-text').textContent = s === 'ready'
        ? bytes(p.total_bytes) + ' скачано' + (p.files_total > 0 ? ' · ' + count(p.files_total, 'файл', 'файла', 'файлов') : '')
        : progressText(key, p);
    }
    $('p-keys').hidden = !hotkeyMode(key);
    if (!state.capture) {
      $('k-start').textContent = keyLabel(key, 'start_key');
      $('k-stop').textContent = keyLabel(key, 'stop_key');
    }
  }

  function saveKeys(field, code) {
    var key = state.selected;
    var current = entry(key);
    var start = field === 'start_key' ? code : (typeof current.start_key === 'number' ? current.start_key : null);
    var stopKey = field === 'stop_key' ? code : (typeof current.stop_key === 'number' ? current.stop_key : null);
    if (!has('save_mode_settings')) { toast(missingText('save_mode_settings'), 'error'); noteMissing(['save_mode_settings']); render(); return; }
    call('save_mode_settings', key, start, stopKey).then(function (r) {
      if (r && r.ok) { state.settings[key] = r.settings || current; toast('Клавиша сохранена: ' + vkLabel(code), 'ok'); }
      else toast(explain(r && r.error), 'error');
    }).catch(function (e) { toast(e.message, 'error'); }).then(render);
  }

  function saveOption(name, value) {
    var key = state.selected;
    if (!has('save_mode_config')) { toast(missingText('save_mode_config'), 'error'); noteMissing(['save_mode_config']); return; }
    var config = {};
    config[name] = value;
    call('save_mode_config', key, config).then(function (r) {
      if (r && r.ok) state.settings[key] = r.settings || state.settings[key];
      else toast(explain(r && r.error), 'error');
    }).catch(function (e) { toast(e.message, 'error'); });
  }

  function buildOptions() {
    var key = state.selected;
    var mode = MODES.filter(function (m) { return m.key === key; })[0];
    var list = $('p-options-list');
    list.textContent = '';
    $('p-options').hidden = !mode.options.length;
    mode.options.forEach(function (name) {
      var def = OPTION_DEFS[name];
      var value = entry(key)[name] !== undefined ? entry(key)[name] : def.def;
      var row = document.createElement('div');
      row.className = 'row';
      var label = document.createElement('span');
      label.textContent = def.label;
      row.appendChild(label);
      var input;
      if (def.type === 'bool') {
        input = document.createElement('label');
        input.className = 'switch';
        input.innerHTML = '<input type="checkbox"><span class="slider"></span>';
        var box = input.querySelector('input');
        box.checked = !!value;
        box.addEventListener('change', function () { saveOption(name, box.checked); });
      } else if (def.type === 'number') {
        input = document.createElement('input');
        input.type = 'number';
        input.min = def.min; input.max = def.max;
        input.value = value;
        input.addEventListener('change', function () {
          var n = Math.round(+input.value);
          if (!(n >= def.min && n <= def.max)) { toast('Допустимо от ' + def.min + ' до ' + def.max + '.', 'error'); input.value = value; return; }
          saveOption(name, n);
        });
      } else if (def.type === 'select') {
        input = document.createElement('select');
        def.choices.forEach(function (c) {
          var o = document.createElement('option');
          o.value = c[0]; o.textContent = c[1];
          input.appendChild(o);
        });
        input.value = value;
        input.addEventListener('change', function () { saveOption(name, input.value); });
      } else {
        input = document.createElement('button');
        input.className = 'key';
        input.textContent = typeof value === 'number' ? vkLabel(value) : '—';
        input.addEventListener('click', function () {
          startCapture(input, function (code) { input.textContent = vkLabel(code); saveOption(name, code); });
        });
      }
      row.appendChild(input);
      list.appendChild(row);
    });
  }

  function refreshLog() {
    var key = state.selected;
    if (!key || !state.logOpen) return;
    call('read_log', key, 4000).then(function (text) {
      var log = $('log');
      var atEnd = log.scrollTop + log.clientHeight >= log.scrollHeight - 4;
      log.textContent = text || 'Журнал пуст: бот ещё не запускался.';
      if (atEnd) log.scrollTop = log.scrollHeight;
    }).catch(function (e) { $('log').textContent = e.message; });
  }

  // ---- overlay, calibration, links, window ------------------------------------------------------
  function setupOverlay() {
    var box = $('overlay');
    box.checked = localStorage.getItem('velmora.overlay') !== '0';
    box.addEventListener('change', function () {
      if (!has('set_overlay_enabled')) { toast(missingText('set_overlay_enabled'), 'error'); box.checked = !box.checked; return; }
      call('set_overlay_enabled', box.checked).then(function (r) {
        if (r && r.ok) { localStorage.setItem('velmora.overlay', r.enabled ? '1' : '0'); box.checked = !!r.enabled; }
        else toast(explain(r && r.error), 'error');
      }).catch(function (e) { toast(e.message, 'error'); });
    });
  }

  var calibrationTimer = null;
  function showCalibration(st) {
    var text = '';
    if (st && typeof st === 'object') {
      text = st.message || ({ running: 'Калибровка идёт…', done: 'Калибровка завершена', error: 'Ошибка калибровки' })[st.state] || '';
    }
    $('calib-status').textContent = text;
    return st && st.state === 'running';
  }
  function pollCalibration() {
    clearTimeout(calibrationTimer);
    call('calibration_status').then(function (st) {
      if (showCalibration(st)) calibrationTimer = setTimeout(pollCalibration, 1000);
    }).catch(function () {});
  }
  function setupCalibration() {
    $('calibrate').addEventListener('click', function () {
      if (!has('start_calibration')) { toast(missingText('start_calibration'), 'error'); noteMissing(['start_calibration']); return; }
      call('start_calibration').then(function (r) {
        if (r && r.ok) { toast('Калибровка запущена.', 'ok'); pollCalibration(); }
        else toast(explain(r && r.error), 'error');
      }).catch(function (e) { toast(e.message, 'error'); });
    });
    if (has('calibration_status')) pollCalibration();
  }

  function setupReport() {
    var button = $('report');
    button.addEventListener('click', function () {
      if (!has('save_diagnostics')) { toast(missingText('save_diagnostics'), 'error'); return; }
      button.disabled = true;
      $('report-status').textContent = 'Собираем отчёт…';
      call('save_diagnostics').then(function (r) {
        if (r && r.ok) {
          $('report-status').textContent = 'Сохранён: ' + r.path;
          $('report-status').title = r.path;
          toast('Отчёт для поддержки сохранён: ' + r.path + '. Отправьте этот файл в поддержку.', 'ok', 12000);
        } else {
          $('report-status').textContent = '';
          toast((r && r.error) || 'Не удалось сохранить отчёт.', 'error', 9000);
        }
      }).catch(function (e) { $('report-status').textContent = ''; toast(e.message, 'error'); })
        .then(function () { button.disabled = false; });
    });
  }

  // Esc closes what is open: a key being chosen (handled by the capture itself), the log, messages.
  function setupEscape() {
    document.addEventListener('keydown', function (e) {
      if (e.key !== 'Escape' || state.capture) return;
      var toasts = $('toasts');
      if (toasts.firstChild) { while (toasts.firstChild) toasts.firstChild.remove(); e.preventDefault(); return; }
      if (state.logOpen) { $('log-toggle').click(); $('log-toggle').focus(); e.preventDefault(); }
    });
  }

  function setupChrome() {
    $('minimize').addEventListener('click', function () { call('minimize').catch(function (e) { toast(e.message, 'error'); }); });
    $('close').addEventListener('click', function () { call('close').catch(function (e) { toast(e.message, 'error'); }); });
    Array.prototype.forEach.call(document.querySelectorAll('[data-url]'), function (a) {
      a.addEventListener('click', function (e) {
        e.preventDefault();
        call('open_external', a.dataset.url).then(function (r) {
          if (!r || !r.ok) toast(r && r.error ? r.error : 'Не удалось открыть ссылку в браузере.', 'error');
        }).catch(function (e2) { toast(e2.message, 'error'); });
      });
    });
    $('log-toggle').addEventListener('click', function () {
      state.logOpen = !state.logOpen;
      $('log').hidden = !state.logOpen;
      $('log-toggle').textContent = state.logOpen ? 'Скрыть' : 'Показать';
      refreshLog();
    });
    setInterval(refreshLog, 2000);
    $('k-start').addEventListener('click', function () { startCapture($('k-start'), function (c) { saveKeys('start_key', c); }); });
    $('k-stop').addEventListener('click', function () { startCapture($('k-stop'), function (c) { saveKeys('stop_key', c); }); });
  }

  function start() {
    buildCards();
    setupChrome();
    setupOverlay();
    setupCalibration();
    setupReport();
    setupEscape();
    noteMissing(['prepare_bot', 'bot_prepare_status', 'get_mode_settings', 'save_mode_settings', 'save_mode_config',
      'set_overlay_enabled', 'start_calibration', 'calibration_status', 'save_diagnostics']);
    call('app_version').then(function (v) { $('version').textContent = 'v' + v; }).catch(function () {});
    if (has('get_mode_settings')) {
      call('get_mode_settings').then(function (s) { state.settings = s && typeof s === 'object' ? s : {}; render(); }).catch(function () {});
    }
    if (has('read_auth')) {
      call('read_auth').then(function (a) { $('account').textContent = a && a.token ? 'Аккаунт ✓' : 'Войти'; }).catch(function () {});
    }
    select(MODES[0].key);
    pollRunning();
  }

  if (window.velmora && window.velmora.api) start();
  else window.addEventListener('velmora-ready', start, { once: true });
  setTimeout(function () {
    if (window.velmora && window.velmora.api) return;
    var n = document.getElementById('notice');
    n.hidden = false;
    n.textContent = 'Страница открыта без лаунчера: запустите Velmora Helper.';
  }, 3000);
})();
