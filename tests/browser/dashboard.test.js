// The dashboard in Chromium: listing, renaming and deleting a signed-in user's links.

'use strict';

const assert = require('node:assert/strict');
const crypto = require('node:crypto');
const { after, before, describe, test } = require('node:test');
const {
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
    shorten,
    sql,
    sqlText,
} = require('./support');

let browser;
before(async () => {
    browser = await launch();
});
after(async () => {
    await browser?.close();
});

async function dashboard(userId, viewport) {
    const context = await newContext(browser, { userId, viewport });
    const page = await newPage(context);
    const response = await open(page, '/dashboard');
    assert.equal(response.status(), 200);
    return page;
}

// The table's body rows as the user sees them.
function rows(page) {
    return page.$$eval('tbody tr', (trs) =>
        trs.map((tr) => {
            const input = tr.querySelector('input');
            return {
                url: tr.cells[0].textContent,
                name: input.value,
                inputId: input.id,
                cells: tr.cells.length,
                deleteText: tr.cells[2].textContent.trim(),
            };
        }),
    );
}

// Makes links for `userId` through the service; gives their names in order.
async function seed(userId, urls) {
    const names = [];
    for (const url of urls) {
        const name = freshName('d');
        const made = await shorten(url, name, userId);
        assert.equal(made.status, 200, JSON.stringify(made.body));
        names.push(name);
    }
    return names;
}

// The JSON requests the page sends to /dashboard.
function recordCalls(page) {
    const calls = [];
    page.on('request', (request) => {
        if (new URL(request.url()).pathname === '/dashboard' && request.method() !== 'GET') {
            calls.push({
                method: request.method(),
                contentType: request.headers()['content-type'],
                body: request.postData(),
            });
        }
    });
    return calls;
}

// Runs `action` and waits for the page to load again and be styled.
async function reloadsAfter(page, action) {
    await Promise.all([page.waitForEvent('load'), action()]);
    await page.waitForFunction(() => getComputedStyle(document.body).display === 'flex');
}

async function status(path) {
    return (await fetch(BASE + path, { redirect: 'manual' })).status;
}

const uuid = /^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/;

describe('dashboard', () => {
    test('a visitor who is not signed in is sent home', async () => {
        const page = await newPage(await newContext(browser));
        await page.goto('/dashboard');
        assert.equal(page.url(), BASE + '/');
        assert.equal(await page.title(), "Quorvo - Raccourcisseur d'URL");
    });

    test('a user without links sees the header row alone, the account line and the way back', async () => {
        const userId = freshUserId();
        const page = await dashboard(userId);
        assert.equal(await page.title(), 'Quorvo - Dashboard');
        assert.equal(await page.textContent('h2'), '👋 Welcome on your dashboard');
        assert.deepEqual(await page.$$eval('thead th', (ths) => ths.map((th) => th.textContent)), [
            'Original URL',
            'Short URL',
            'Actions',
        ]);
        assert.equal(await page.locator('tbody tr').count(), 0);
        assert.equal(await page.textContent('small'), 'Account ID: ' + userId);
        assert.equal(await page.getAttribute('a[href="/"]', 'class').then(Boolean), true);
        assert.equal((await page.textContent('a[href="/"]')).trim(), 'Return to home');
        assert.equal(await page.locator('#error').isVisible(), false);
        const card = await page.$eval(
            '.backdrop-blur-md',
            (el) => el.getBoundingClientRect().width,
        );
        assert.equal(card, 896); // max-w-4xl
        await assertClean(page);
    });

    test('lists the user’s links in the order they were made, and only theirs', async () => {
        const userId = freshUserId();
        const urls = [
            'https://one.example/a',
            'https://two.example/b?x=1&y=2',
            'https://three.example/',
        ];
        const names = await seed(userId, urls);
        await seed(freshUserId(), ['https://someone-else.example/']);
        await shorten('https://anonymous.example/', freshName('anon'));

        const page = await dashboard(userId);
        const listed = await rows(page);
        assert.deepEqual(
            listed.map(({ url, name, cells, deleteText }) => ({ url, name, cells, deleteText })),
            urls.map((url, i) => ({ url, name: names[i], cells: 3, deleteText: 'Delete' })),
        );
        for (const row of listed) assert.match(row.inputId.slice('new-name-'.length), uuid);
        assert.equal(await page.locator('tbody a').count(), 0, 'original URLs are text, not links');
        assert.equal(await page.locator('tbody .fa-pen').count(), 3);
        assert.equal(await page.locator('tbody .fa-trash').count(), 3);
        await assertClean(page);
    });

    test('renaming sends the typed name, reloads, and the new name redirects', async () => {
        const userId = freshUserId();
        const [name] = await seed(userId, ['https://rename.example/']);
        const page = await dashboard(userId);
        const calls = recordCalls(page);
        const inputId = (await rows(page))[0].inputId;
        const renamed = freshName('renamed') + ' with spaces';

        await page.fill('#' + inputId, renamed);
        await reloadsAfter(page, () => page.click('tbody button:has(.fa-pen)'));

        assert.deepEqual(calls, [
            {
                method: 'PUT',
                contentType: 'application/json',
                body: JSON.stringify({ id: inputId.slice('new-name-'.length), new_name: renamed }),
            },
        ]);
        assert.equal((await rows(page))[0].name, renamed);
        assert.equal(await status('/' + encodeURIComponent(renamed)), 302);
        assert.equal(await status('/' + name), 404);
        await assertClean(page);
    });

    test('renaming to a taken name shows the fixed message and keeps what was typed', async () => {
        const userId = freshUserId();
        const [taken] = await seed(freshUserId(), ['https://other.example/']);
        const [mine] = await seed(userId, ['https://mine.example/']);
        const page = await dashboard(userId);
        const inputId = (await rows(page))[0].inputId;

        await page.fill('#' + inputId, taken);
        await page.click('tbody button:has(.fa-pen)');
        await page.locator('#error').waitFor({ state: 'visible' });
        assert.equal(await page.textContent('#error .font-medium'), '⚠️ An error occured!');
        assert.equal(await page.textContent('#error-content'), 'Failed to update the link.');
        assert.equal(await page.inputValue('#' + inputId), taken);
        assert.equal(await status('/' + mine), 302, 'the link keeps its name');
        await assertClean(page);
    });

    test('renaming to the empty text sends it as typed and follows the answer', async () => {
        const userId = freshUserId();
        await seed(userId, ['https://empty.example/']);
        const page = await dashboard(userId);
        const calls = recordCalls(page);
        const inputId = (await rows(page))[0].inputId;
        await page.fill('#' + inputId, '');

        const answer = page.waitForResponse((r) => r.request().method() === 'PUT');
        await page.click('tbody button:has(.fa-pen)');
        const put = await answer;
        assert.equal(
            calls[0].body,
            JSON.stringify({ id: inputId.slice('new-name-'.length), new_name: '' }),
        );
        if (put.ok()) {
            await page.waitForEvent('load');
        } else {
            await page.locator('#error').waitFor({ state: 'visible' });
            assert.equal(await page.textContent('#error-content'), 'Failed to update the link.');
        }
        // Leave no link named with the empty text behind for other tests.
        sql('DELETE FROM links WHERE user_id = ' + sqlText(userId));
    });

    test('deleting asks nothing, reloads, and the link is gone', async () => {
        const userId = freshUserId();
        const names = await seed(userId, ['https://keep.example/', 'https://drop.example/']);
        const page = await dashboard(userId);
        const calls = recordCalls(page);
        const id = (await rows(page))[1].inputId.slice('new-name-'.length);

        await reloadsAfter(page, () =>
            page.locator('tbody tr').nth(1).locator('button:has(.fa-trash)').click(),
        );
        assert.deepEqual(calls, [
            { method: 'DELETE', contentType: 'application/json', body: JSON.stringify({ id }) },
        ]);
        assert.deepEqual(
            (await rows(page)).map((r) => r.name),
            [names[0]],
        );
        assert.equal(await status('/' + names[1]), 404);
        await assertClean(page); // no confirmation dialog either
    });

    test('a failed delete or rename shows its fixed message and does not reload', async () => {
        const userId = freshUserId();
        await seed(userId, ['https://fails.example/']);
        const page = await dashboard(userId);
        await page.route('**/dashboard', (route) =>
            route.request().method() === 'GET'
                ? route.fallback()
                : route.fulfill({
                      status: 500,
                      contentType: 'application/json',
                      body: '{"error":"disk I/O error","success":false}',
                  }),
        );
        let loads = 0;
        page.on('load', () => loads++);

        await page.click('tbody button:has(.fa-trash)');
        await page.waitForFunction(
            () => document.getElementById('error-content').textContent !== '',
        );
        assert.equal(await page.textContent('#error-content'), 'Failed to delete the link.');
        await page.click('tbody button:has(.fa-pen)');
        await page.waitForFunction(
            () =>
                document.getElementById('error-content').textContent ===
                'Failed to update the link.',
        );
        assert.equal(loads, 0);
        assert.equal(await page.locator('tbody tr').count(), 1);
        await assertClean(page);
    });

    test('hostile ids, names and URLs show as text, run no script, and reach the service exactly', async () => {
        const userId = freshUserId();
        const tag = crypto.randomBytes(4).toString('hex');
        const hostile = [
            {
                id: "x');window.__pwned=1;('" + tag,
                url: 'https://x.example/<script>window.__pwned=2</script><img src=x onerror="window.__pwned=3">',
                name: 'q"uo\'te-' + tag,
            },
            {
                id: 'a"b</script><b>&amp;+\\' + tag,
                url: 'javascript:window.__pwned=4//\'"',
                name: '"><img src=x onerror="window.__pwned=5">' + tag,
            },
        ];
        for (const row of hostile) {
            sql(
                'INSERT INTO links (id, original_url, short_url, user_id) VALUES (' +
                    [row.id, row.url, row.name, String(userId)].map(sqlText).join(', ') +
                    ')',
            );
        }
        const page = await dashboard(userId);
        const calls = recordCalls(page);
        assert.deepEqual(
            (await rows(page)).map(({ url, name, inputId }) => ({ url, name, inputId })),
            hostile.map((row) => ({ url: row.url, name: row.name, inputId: 'new-name-' + row.id })),
        );
        assert.equal(await page.locator('tbody img, tbody b, tbody script').count(), 0);

        // Renaming the first (to its own name) and deleting the second send their ids exactly.
        await reloadsAfter(page, () =>
            page.locator('tbody tr').nth(0).locator('button:has(.fa-pen)').click(),
        );
        await reloadsAfter(page, () =>
            page.locator('tbody tr').nth(1).locator('button:has(.fa-trash)').click(),
        );
        assert.deepEqual(calls, [
            {
                method: 'PUT',
                contentType: 'application/json',
                body: JSON.stringify({ id: hostile[0].id, new_name: hostile[0].name }),
            },
            {
                method: 'DELETE',
                contentType: 'application/json',
                body: JSON.stringify({ id: hostile[1].id }),
            },
        ]);
        assert.deepEqual(
            (await rows(page)).map((r) => r.name),
            [hostile[0].name],
        );
        await assertClean(page);
        sql('DELETE FROM links WHERE user_id = ' + sqlText(userId));
    });
});

describe('dashboard screenshots', () => {
    const userId = freshUserId();
    before(async () => {
        await seed(userId, [
            'https://example.com/articles/2024/how-to-shorten-links',
            'https://docs.example.org/guide/getting-started?lang=fr',
            'https://shop.example.net/products/12345',
        ]);
    });
    for (const [label, viewport] of [
        ['desktop', DESKTOP],
        ['phone', PHONE],
    ]) {
        test(label, async () => {
            const page = await dashboard(userId, viewport);
            await screenshot(page, 'dashboard-' + label);
            await assertClean(page);
        });
    }
});
