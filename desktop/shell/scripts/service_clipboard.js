// Clipboard text, as a member of the page API.
(function () {
  const shell = window.kestroShell;
  if (!shell) return;
  shell.services.clipboard = {
    readText: () => shell._service('clipboard', 'read_text'),
    writeText: (text) => shell._service('clipboard', 'write_text', { text: String(text) }),
  };
})();
