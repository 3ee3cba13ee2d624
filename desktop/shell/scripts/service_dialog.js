// Native file and message dialogs, as a member of the page API.
(function () {
  const shell = window.kestroShell;
  if (!shell) return;
  shell.services.dialog = {
    // {title, directory, multiple, defaultPath, filters: [{name, extensions}]} -> path, paths or null
    open: (options) => shell._service('dialog', 'open', options || {}),
    save: (options) => shell._service('dialog', 'save', options || {}),
    message: (text, options) => shell._service('dialog', 'message', { ...(options || {}), message: String(text) }),
  };
})();
