// Shared pieces of the browser tests: the running service, a Chromium that never leaves the
// machine, signed-in cookies and screenshots.
//
// The service is started by run.sh, which hands over:
//   QUORVO_URL       the service's origin, e.g. http://127.0.0.1:40123
//   COOKIE_SECRET    the key the service signs identity cookies with
//   QUORVO_DB        the service's database file (for rows the service itself cannot make)
//   QUORVO_API_URL   the origin of the same service with the API with keys on (QUORVO_API=1)
//   SCREENSHOT_DIR   where screenshots go (default: a fresh directory under the system's temp dir)
//   CHROMIUM         the browser to drive (default: chromium on PATH, then /usr/bin/chromium)

'use strict';

const assert = require('node:assert/strict');
const { execFileSync } = require('node:child_process');
const crypto = require('node:crypto');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { chromium } = require('playwright-core');

const BASE = requiredEnv('QUORVO_URL');
const API_BASE = requiredEnv('QUORVO_API_URL');
const SECRET = requiredEnv('COOKIE_SECRET');

function requiredEnv(name) {
    const value = process.env[name];
    if (!value) throw new Error(name + ' is not set: run the browser tests through run.sh');
    return value;
}

// ---------------------------------------------------------------------------
// The CDN files, answered from the npm packages installed next to these tests

// Each CDN address the pages use, mapped onto the installed package that it serves byte for
// byte. Anything below the package's address (Font Awesome's ../webfonts/...) is answered too.
const CDN_PACKAGES = [
    { prefix: 'https://cdn.jsdelivr.net/npm/tailwindcss-cdn@3.4.10/', name: 'tailwindcss-cdn' },
    {
        prefix: 'https://cdn.jsdelivr.net/npm/@fortawesome/fontawesome-free@5.15.4/',
        name: '@fortawesome/fontawesome-free',
    },
];

const CONTENT_TYPES = {
    '.js': 'application/javascript; charset=utf-8',
    '.css': 'text/css; charset=utf-8',
    '.woff2': 'font/woff2',
    '.woff': 'font/woff',
    '.ttf': 'font/ttf',
    '.eot': 'application/vnd.ms-fontobject',
    '.svg': 'image/svg+xml',
};

function packageDir(name) {
    return path.dirname(require.resolve(name + '/package.json'));
}

// Checks once that the installed packages are the versions the pages ask for.
for (const cdn of CDN_PACKAGES) {
    const version = JSON.parse(
        fs.readFileSync(path.join(packageDir(cdn.name), 'package.json')),
    ).version;
    assert.ok(cdn.prefix.endsWith('@' + version + '/'), cdn.name + ' ' + version + ' is installed');
}

// The file that answers a CDN address, or null when the address is not one of ours.
function cdnFile(url) {
    const bare = url.split(/[?#]/)[0];
    for (const cdn of CDN_PACKAGES) {
        if (!bare.startsWith(cdn.prefix)) continue;
        const root = packageDir(cdn.name);
        const file = path.resolve(root, decodeURIComponent(bare.slice(cdn.prefix.length)));
        if (!file.startsWith(root + path.sep) || !fs.existsSync(file)) return null;
        return file;
    }
    return null;
}

function isLocal(url) {
    const host = new URL(url).hostname;
    return (
        host === '127.0.0.1' || host === 'localhost' || host === '[::1]' || host === 'quorvo.test'
    );
}

// ---------------------------------------------------------------------------
// The browser

// Chromium, headless. "quorvo.test" resolves to the loopback address, for the pages seen from an
// origin that is not a secure context.
async function launch() {
    let executablePath = process.env.CHROMIUM;
    if (!executablePath) {
        try {
            executablePath = execFileSync('which', ['chromium'], { encoding: 'utf8' }).trim();
        } catch {
            executablePath = '/usr/bin/chromium';
        }
    }
    const args = [
        '--disable-gpu',
        '--disable-quic',
        '--no-first-run',
        '--disable-background-networking',
        '--disable-component-update',
        '--disable-sync',
        '--host-resolver-rules=MAP quorvo.test 127.0.0.1',
    ];
    if (process.getuid?.() === 0) args.push('--no-sandbox');
    return chromium.launch({ executablePath, headless: true, args });
}

// A browser context whose requests stay on this machine: the service itself, the CDN files from
// the npm packages, and nothing else (every other request is aborted and remembered in
// `context.blocked`). `userId` signs the visitor in with an identity cookie. `base` is the service
// the pages come from (BASE unless given).
async function newContext(browser, { userId, viewport, cdn, base = BASE } = {}) {
    const context = await browser.newContext({
        viewport: viewport ?? { width: 1280, height: 900 },
        baseURL: base,
    });
    context.blocked = [];
    await context.route('**/*', async (route) => {
        const url = route.request().url();
        if (isLocal(url)) return route.continue();
        const file = cdnFile(url);
        if (file) {
            let body = fs.readFileSync(file);
            if (cdn?.tamper?.(url)) body = Buffer.concat([body, Buffer.from('\n')]);
            return route.fulfill({
                status: 200,
                body,
                headers: {
                    'Content-Type': CONTENT_TYPES[path.extname(file)] ?? 'application/octet-stream',
                    'Access-Control-Allow-Origin': '*',
                },
            });
        }
        context.blocked.push(url);
        return route.abort('blockedbyclient');
    });
    if (userId !== undefined) await context.addCookies([identityCookie(userId, base)]);
    return context;
}

// A page that remembers its script errors, console errors and dialogs, and dismisses every
// dialog, so a test can assert that nothing of the sort happened.
async function newPage(context) {
    const page = await context.newPage();
    page.problems = [];
    page.on('pageerror', (error) => page.problems.push('page error: ' + error.message));
    page.on('console', (message) => {
        // The browser's own note of a request that failed or answered an error status is not a
        // fault of the page: the tests provoke such answers on purpose.
        if (message.type() === 'error' && !message.text().startsWith('Failed to load resource')) {
            page.problems.push('console error: ' + message.text());
        }
    });
    page.on('dialog', async (dialog) => {
        page.problems.push('dialog: ' + dialog.type() + ' ' + dialog.message());
        await dialog.dismiss();
    });
    return page;
}

// Loads `path` and waits until Tailwind has styled the page and the fonts are in.
async function open(page, target) {
    const response = await page.goto(target);
    await page.waitForFunction(() => getComputedStyle(document.body).display === 'flex');
    await page.evaluate(() => document.fonts.ready);
    return response;
}

// Nothing went wrong on the page: no script error, no console error, no dialog, no flag set by
// injected script, and no request that had to be blocked.
async function assertClean(page) {
    const pwned = await page.evaluate(() => window.__pwned ?? null);
    assert.equal(pwned, null, 'injected script ran');
    assert.deepEqual(page.problems, []);
    assert.deepEqual(page.context().blocked, []);
}

// ---------------------------------------------------------------------------
// Identity

// The user_id cookie value that the service accepts for `id`: the id, a full stop, and the
// lower-case hex HMAC-SHA256 of the id under the cookie secret.
function identityValue(id) {
    const text = String(id);
    return text + '.' + crypto.createHmac('sha256', SECRET).update(text).digest('hex');
}

function identityCookie(id, base = BASE) {
    return { name: 'user_id', value: identityValue(id), url: base, httpOnly: true };
}

// A user id that no other test uses, so tests can run side by side on one database.
function freshUserId() {
    return 1000000 + crypto.randomInt(1, 2 ** 40);
}

// A short name that no other test uses.
function freshName(prefix) {
    return prefix + '-' + crypto.randomBytes(5).toString('hex');
}

// ---------------------------------------------------------------------------
// Data

// Makes a link through the service, as the home page would, signed in as `userId` when given.
async function shorten(url, customName, userId) {
    const form = new FormData();
    form.append('url', url);
    if (customName !== undefined) form.append('custom_name', customName);
    const headers = userId === undefined ? {} : { Cookie: 'user_id=' + identityValue(userId) };
    const response = await fetch(BASE + '/', { method: 'POST', body: form, headers });
    return { status: response.status, body: await response.json() };
}

// Runs SQL on the service's database file: for rows that the service never makes itself.
function sql(statement) {
    return execFileSync('sqlite3', ['-cmd', '.timeout 5000', requiredEnv('QUORVO_DB'), statement], {
        encoding: 'utf8',
    });
}

function sqlText(text) {
    return "'" + String(text).replaceAll("'", "''") + "'";
}

// ---------------------------------------------------------------------------
// Screenshots

const SCREENSHOT_DIR =
    process.env.SCREENSHOT_DIR || fs.mkdtempSync(path.join(os.tmpdir(), 'quorvo-screenshots-'));
fs.mkdirSync(SCREENSHOT_DIR, { recursive: true });

const DESKTOP = { width: 1280, height: 900 };
const PHONE = { width: 390, height: 844 };

async function screenshot(page, name) {
    const file = path.join(SCREENSHOT_DIR, name + '.png');
    await page.screenshot({ path: file, fullPage: true });
    return file;
}

module.exports = {
    API_BASE,
    BASE,
    DESKTOP,
    PHONE,
    SCREENSHOT_DIR,
    assertClean,
    freshName,
    freshUserId,
    identityValue,
    launch,
    newContext,
    newPage,
    open,
    screenshot,
    shorten,
    sql,
    sqlText,
};
