// ---------------------------------------------------------------------------------------------
// Boot
// ---------------------------------------------------------------------------------------------

async function boot() {
  try {
    await initI18n();
  } catch (e) {
    console.error('nilvo: translations failed:', e);
  }
  applyI18n(document);
  readMetaCSRF();
  await SETTINGS.load();
  if (SETTINGS.isLocked()) {
    pushNotices([t('account.profile_locked')], { transfer: false });
    offerProfileReset();
  }
  const steps = [
    ['language', wireLanguageSelect],
    ['settings', wireSettingsPage],
    ['tabs', wireTabs],
    ['menus', wireMenus],
    ['rail', wireRail],
    ['windows', wireWindows],
    ['firewall window', wireFirewall],
    ['network window', wireStatusBar],
    ['daemon banner', wireDaemonGone],
    ['notices', wireNotices],
    ['theme', wireTheme],
    ['verification box', wireEnforceBox],
    ['diagnostics', wireDiagnostics],
    ['multiconnect', wireMulticonnect],
    ['account chip', wireAccountChip],
  ];
  for (const [label, fn] of steps) guarded(label, fn);
  for (const [label, fn] of INIT_STEPS) guarded(label, fn);
  guarded('first view', () => activateTab(takeReturnTab() || (SETTINGS.get('show_start_page', true) === false ? 'host' : 'start')));
  guarded('status bar', renderStatusBar);
  guarded('event stream', connectEvents);
  guarded('account', () => { renderAccountChip(); refreshAccount(); });
  guarded('defaults', loadDefaults);
  guarded('firewall status', refreshFirewall);
  guarded('diagnostics line', refreshDiagnostics);
  document.documentElement.setAttribute('data-ready', 'true');
}

if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', boot);
else boot();
