// The key page in Chromium, on the service with the API with keys on: making a key, copying it,
// using it against /api/v1/links, and revoking it.

'use strict';

const assert = require('node:assert/strict');
const crypto = require('node:crypto');
const { after, before, describe, test } = require('node:test');
const {
    API_BASE,
    BASE,
    DESKTOP,
    PHONE,
    assertClean,
    freshName,
    freshUserId,
    launch,
    newContext,
    newPage,
    open,
    screenshot,
} = require('./support');

let browser;
before(async () => {
    browser = await launch();
});
after(async () => {
    await browser?.close();
});

async function keyPage(userId, viewport) {
    const context = await newContext(browser, { userId, viewport, base: API_BASE });
    await context.grantPermissions(['clipboard-read', 'clipboard-write'], { origin: API_BASE });
    const page = await newPage(context);
    const response = await open(page, '/dashboard/keys');
    assert.equal(response.status(), 200);
    return page;
}

// The key table's rows as the user sees them.
function rows(page) {
    return page.$$eval('tbody tr', (trs) =>
        trs.map((tr) => ({
            label: tr.cells[0].textContent,
            created: tr.cells[1].textContent,
            status: tr.cells[2].textContent,
            revoke: tr.querySelectorAll('button').length,
        })),
    );
}

// Makes a key through the form; gives the key the page shows.
async function createKey(page, label) {
    await page.fill('#label', label);
    await page.click('#create-form button[type=submit]');
    await page.locator('#new-key-box').waitFor({ state: 'visible' });
    return page.textContent('#new-key');
}

// A request of a program to the API, from the test runner.
async function api(method, path, key, body) {
    const headers = { Authorization: 'Bearer ' + key };
    if (body !== undefined) headers['Content-Type'] = 'application/json';
    const response = await fetch(API_BASE + path, {
        method,
        headers,
        body: body === undefined ? undefined : JSON.stringify(body),
        redirect: 'manual',
    });
    const text = await response.text();
    return { status: response.status, body: text ? JSON.parse(text) : null };
}

describe('key page', () => {
    test('a visitor who is not signed in is sent home', async () => {
        const page = await newPage(await newContext(browser, { base: API_BASE }));
        await page.goto('/dashboard/keys');
        assert.equal(page.url(), API_BASE + '/');
    });

    test('the dashboard links to it, in the dashboard’s look', async () => {
        const context = await newContext(browser, { userId: freshUserId(), base: API_BASE });
        const page = await newPage(context);
        await open(page, '/dashboard');
        assert.equal((await page.textContent('a[href="/dashboard/keys"]')).trim(), 'API keys');
        await Promise.all([page.waitForEvent('load'), page.click('a[href="/dashboard/keys"]')]);
        await page.waitForFunction(() => getComputedStyle(document.body).display === 'flex');
        assert.equal(await page.title(), 'Quorvo - API keys');
        assert.equal(await page.textContent('h2'), '🔑 Your API keys');
        const card = await page.$eval('.backdrop-blur-md', (el) => el.getBoundingClientRect().width);
        assert.equal(card, 896); // max-w-4xl, as the dashboard
        assert.equal(await page.locator('tbody tr').count(), 0);
        assert.equal(await page.locator('#new-key-box').isVisible(), false);
        await assertClean(page);
    });

    test('a key is made, shown once, copied, used, and revoked', async () => {
        const userId = freshUserId();
        const page = await keyPage(userId);
        const key = await createKey(page, 'my script');
        assert.match(key, /^qv_[0-9a-f]{64}$/);
        assert.deepEqual(await rows(page), [
            { label: 'my script', created: 'just now', status: 'Active', revoke: 1 },
        ]);

        await page.click('#copy-btn');
        await page.waitForFunction(() => document.getElementById('copy-btn').textContent === 'Copied!');
        const copied = await page.evaluate(() => navigator.clipboard.readText());
        assert.equal(copied, key);

        // The key makes a link, from the test runner, which redirects; the page itself lists it.
        const name = freshName('k');
        const made = await api('POST', '/api/v1/links', copied, {
            url: 'https://example.com/through-the-api',
            name,
        });
        assert.equal(made.status, 201, JSON.stringify(made.body));
        assert.deepEqual(made.body, {
            id: made.body.id,
            name,
            short_url: API_BASE + '/' + name,
            url: 'https://example.com/through-the-api',
        });
        const visit = await fetch(made.body.short_url, { redirect: 'manual' });
        assert.equal(visit.status, 302);
        assert.equal(visit.headers.get('location'), 'https://example.com/through-the-api');
        const listed = await page.evaluate(async (k) => {
            const response = await fetch('/api/v1/links', { headers: { Authorization: 'Bearer ' + k } });
            return { status: response.status, body: await response.json() };
        }, copied);
        assert.deepEqual(listed, { status: 200, body: { links: [made.body], next: null } });

        // Once the page is left, the key is nowhere on it.
        await page.reload();
        await page.waitForFunction(() => getComputedStyle(document.body).display === 'flex');
        assert.equal((await page.content()).includes(key.slice(3)), false);
        const [row] = await rows(page);
        assert.match(row.created, /^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d UTC$/);
        assert.deepEqual({ ...row, created: '' }, {
            label: 'my script',
            created: '',
            status: 'Active',
            revoke: 1,
        });

        await Promise.all([page.waitForEvent('load'), page.click('tbody button:has(.fa-ban)')]);
        await page.waitForFunction(() => getComputedStyle(document.body).display === 'flex');
        const [revoked] = await rows(page);
        assert.match(revoked.status, /^Revoked \d{4}-\d\d-\d\d \d\d:\d\d:\d\d UTC$/);
        assert.equal(revoked.revoke, 0);

        const refused = await api('GET', '/api/v1/links', key);
        assert.deepEqual(refused, { status: 401, body: { error: 'Invalid API key' } });
        await assertClean(page);
    });

    test('a key revoked right after it is made works no more', async () => {
        const page = await keyPage(freshUserId());
        const key = await createKey(page, 'short-lived');
        assert.equal((await api('GET', '/api/v1/links', key)).status, 200);
        await Promise.all([page.waitForEvent('load'), page.click('tbody button:has(.fa-ban)')]);
        assert.equal((await api('GET', '/api/v1/links', key)).status, 401);
        await assertClean(page);
    });

    test('hostile labels show as text and run no script', async () => {
        const page = await keyPage(freshUserId());
        const label = '<img src=x onerror="window.__pwned=1">' + crypto.randomBytes(3).toString('hex');
        await createKey(page, label);
        assert.equal((await rows(page))[0].label, label);
        await page.reload();
        await page.waitForFunction(() => getComputedStyle(document.body).display === 'flex');
        assert.equal((await rows(page))[0].label, label);
        assert.equal(await page.locator('tbody img').count(), 0);
        await assertClean(page);
    });

    test('a failed creation shows its fixed message and no key', async () => {
        const page = await keyPage(freshUserId());
        await page.route('**/dashboard/keys', (route) =>
            route.request().method() === 'POST'
                ? route.fulfill({
                      status: 500,
                      contentType: 'application/json',
                      body: '{"error":"disk I/O error"}',
                  })
                : route.fallback(),
        );
        await page.fill('#label', 'x');
        await page.click('#create-form button[type=submit]');
        await page.locator('#error').waitFor({ state: 'visible' });
        assert.equal(await page.textContent('#error-content'), 'Failed to create the key.');
        assert.equal(await page.locator('#new-key-box').isVisible(), false);
        assert.equal(await page.locator('tbody tr').count(), 0);
        await assertClean(page);
    });
});

// The API service lets pages of one other origin call it (QUORVO_API_CORS_ORIGINS in run.sh):
// the plain service's, by the name localhost. Its own address, 127.0.0.1, is an origin the API
// does not allow. Both are on the loopback, where Chromium lets a page reach the API at all.
const PAGE_ORIGIN = BASE.replace('127.0.0.1', 'localhost');
const OTHER_ORIGIN = BASE;

// What a page of `origin` (the plain service's "404 page not found", a page without scripts of
// its own) gets from fetching the API's links with `key`, or the failure's name.
async function fetchFromPage(origin, key, init) {
    const context = await browser.newContext();
    try {
        const page = await context.newPage();
        await page.goto(origin + '/a-page/of-another-site');
        return await page.evaluate(
            async ({ url, key, init }) => {
                try {
                    const response = await fetch(url, {
                        ...init,
                        headers: { Authorization: 'Bearer ' + key, 'Content-Type': 'application/json' },
                    });
                    return { status: response.status, body: await response.json() };
                } catch (error) {
                    return { failed: error.name };
                }
            },
            { url: API_BASE + '/api/v1/links', key, init },
        );
    } finally {
        await context.close();
    }
}

describe('the API from a page of another origin', () => {
    test('a page of an allowed origin makes and lists links; any other is refused by the browser', async () => {
        const page = await keyPage(freshUserId());
        const key = await createKey(page, 'web app');
        const name = freshName('c');
        const made = await fetchFromPage(PAGE_ORIGIN, key, {
            method: 'POST',
            body: JSON.stringify({ url: 'https://example.com/from-a-page', name }),
        });
        assert.equal(made.status, 201, JSON.stringify(made));
        assert.equal(made.body.name, name);
        const listed = await fetchFromPage(PAGE_ORIGIN, key, { method: 'GET' });
        assert.deepEqual(listed, { status: 200, body: { links: [made.body], next: null } });

        assert.deepEqual(await fetchFromPage(OTHER_ORIGIN, key, { method: 'GET' }), { failed: 'TypeError' });
        // The refused page made nothing either: its POST never passed the preflight.
        const refused = await fetchFromPage(OTHER_ORIGIN, key, {
            method: 'POST',
            body: JSON.stringify({ url: 'https://example.com/refused', name: freshName('r') }),
        });
        assert.deepEqual(refused, { failed: 'TypeError' });
        assert.deepEqual((await fetchFromPage(PAGE_ORIGIN, key, { method: 'GET' })).body.links, [made.body]);
        await assertClean(page);
    });
});

describe('key page screenshots', () => {
    for (const [label, viewport] of [
        ['desktop', DESKTOP],
        ['phone', PHONE],
    ]) {
        test(label, async () => {
            const page = await keyPage(freshUserId(), viewport);
            await createKey(page, 'chat bot');
            await Promise.all([page.waitForEvent('load'), page.click('tbody button:has(.fa-ban)')]);
            await page.waitForFunction(() => getComputedStyle(document.body).display === 'flex');
            await createKey(page, 'browser extension');
            await page.reload();
            await page.waitForFunction(() => getComputedStyle(document.body).display === 'flex');
            await createKey(page, 'deploy script');
            await screenshot(page, 'keys-' + label);
            await assertClean(page);
        });
    }
});
