// The page around the client: settings from the page's address, the client's storage, and
// the text field that a phone keyboard or an input method types into.
//
//   index.html?arg=--address=ws://127.0.0.1:8080&arg=--touch&TLV_DIRECTORY_URL=http://…
//
// Each "arg" is one command-line argument; a parameter named TLV_… or TALVOR_… is an
// environment variable of the client. With neither an address nor a directory the page asks
// the directory of the server it came from.
(function () {
  'use strict';
  var query = new URLSearchParams(location.search);
  var args = query.getAll('arg');
  var env = {};
  query.forEach(function (value, key) {
    if (/^(TLV|TALVOR)_[A-Z0-9_]+$/.test(key)) env[key] = value;
  });
  // Whoever serves the page runs the realm: without an address or a directory of its own, the
  // page asks its own server's directory ("/adres") where to connect.
  var named = args.some(function (a) { return a.indexOf('--address=') === 0; });
  if (!named && !('TLV_DIRECTORY_URL' in env)) env.TLV_DIRECTORY_URL = location.origin + '/adres';
  // client.cfg and the rest of the data folder live in the browser's storage (IndexedDB).
  var DATA = '/data';
  var text = document.getElementById('talvor-text');
  var status = document.getElementById('talvor-status');
  var pointer = { x: 0, y: 0 };
  var composing = false;

  function sync() {
    if (Module.talvorSyncing) return;
    Module.talvorSyncing = true;
    FS.syncfs(false, function () { Module.talvorSyncing = false; });
  }

  function typed(value) {
    if (value) Module.ccall('talvor_text_typed', null, ['string'], [value]);
  }

  window.Module = {
    arguments: args,
    canvas: document.getElementById('canvas'),
    print: function (line) { console.log(line); },
    printErr: function (line) { console.error(line); },
    preRun: [function () {
      Object.keys(env).forEach(function (k) { ENV[k] = env[k]; });
      ENV.XDG_DATA_HOME = DATA;
      FS.mkdir(DATA);
      FS.mount(IDBFS, {}, DATA);
      addRunDependency('talvor-storage');
      FS.syncfs(true, function (error) {
        if (error) console.error('Kayıtlar okunamadı: ' + error);
        removeRunDependency('talvor-storage');
      });
    }],
    onRuntimeInitialized: function () {
      status.style.display = 'none';
      // The browser keeps only what was synchronised; changed files are written out shortly after.
      setInterval(sync, 1000);
      window.addEventListener('pagehide', sync);
    },
    // Called by the client when a text field takes or leaves the keyboard: the page's field
    // sits where the player last pointed (on the GUI's field), so that the phone keeps it in view.
    talvorTextInput: function (on) {
      if (on) {
        text.style.left = Math.max(0, pointer.x - 100) + 'px';
        text.style.top = Math.max(0, pointer.y - 16) + 'px';
        text.value = '';
        text.focus({ preventScroll: true });
      } else {
        text.blur();
        text.value = '';
      }
    },
  };

  function remember(x, y) { pointer.x = x; pointer.y = y; }
  window.addEventListener('mousedown', function (e) { remember(e.clientX, e.clientY); }, true);
  window.addEventListener('touchstart', function (e) {
    if (e.touches.length) remember(e.touches[0].clientX, e.touches[0].clientY);
  }, true);
  // Keys typed on a real keyboard reach the client as key events (SDL keeps them out of this
  // field); what arrives here came from elsewhere: a phone keyboard, an input method, a paste.
  text.addEventListener('compositionstart', function () { composing = true; });
  text.addEventListener('compositionend', function () {
    composing = false;
    typed(text.value);
    text.value = '';
  });
  text.addEventListener('input', function () {
    if (composing) return;
    typed(text.value);
    text.value = '';
  });
})();
