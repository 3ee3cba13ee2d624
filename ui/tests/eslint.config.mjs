// Lint of the pages' scripts and their tests, run by the ui_lint test from ui/ with this file
// as its config. The pages' classic scripts share the window: each names in a global comment
// the names it reads from the scripts before it.
import js from '@eslint/js';
import globals from 'globals';

export default [
  { ignores: ['tests/node_modules/**', 'embed/**'] },
  js.configs.recommended,
  { rules: { 'no-unused-vars': ['error', { caughtErrors: 'none' }] } },
  {
    files: ['*.js', 'viewer/**/*.js', 'assets/**/*.js', 'tests/fixtures/**/*.js'],
    languageOptions: { ecmaVersion: 2022, sourceType: 'script', globals: { ...globals.browser } },
  },
  {
    files: ['tests/**/*.mjs'],
    languageOptions: { ecmaVersion: 2024, sourceType: 'module', globals: { ...globals.node, ...globals.browser } },
    // The functions the tests hand to page.evaluate run in the page, among its own names.
    rules: { 'no-undef': 'off' },
  },
];
