// The self-updater, as a member of the page API.
(function () {
  const shell = window.kestroShell;
  if (!shell) return;
  shell.services.updater = {
    check: () => shell._service('updater', 'check'),
    downloadAndInstall: () => shell._service('updater', 'download_and_install'),
  };
})();
