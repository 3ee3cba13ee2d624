// Start at sign-in, as a member of the page API.
(function () {
  const shell = window.kestroShell;
  if (!shell) return;
  shell.services.autostart = {
    enable: () => shell._service('autostart', 'enable'),
    disable: () => shell._service('autostart', 'disable'),
    isEnabled: () => shell._service('autostart', 'is_enabled'),
  };
})();
