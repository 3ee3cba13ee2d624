// Desktop notifications, as a member of the page API.
(function () {
  const shell = window.kestroShell;
  if (!shell) return;
  shell.services.notification = {
    notify: (options) => shell._service('notification', 'notify', options || {}),
    isPermissionGranted: () => shell._service('notification', 'is_permission_granted'),
  };
})();
