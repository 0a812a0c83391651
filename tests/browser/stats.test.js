// The stats page in Chromium (the service runs with QUORVO_CLICKS=1 and QUORVO_EXPORT=1): totals,
// the server-drawn chart and its text alternative, the QR code link, and the CSV export.

'use strict';

const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { after, before, describe, test } = require('node:test');
const {
    BASE,
    DESKTOP,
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
} = require('./support');

let browser;
before(async () => {
    browser = await launch();
});
after(async () => {
    await browser?.close();
});

// Follows a short link without going on to its target.
async function follow(name, userAgent) {
    const headers = userAgent ? { 'User-Agent': userAgent } : {};
    const response = await fetch(BASE + '/' + encodeURIComponent(name), { redirect: 'manual', headers });
    assert.equal(response.status, 302);
}

// The UTC day `back` days ago as YYYY-MM-DD.
function dayAgo(back) {
    return new Date(Date.now() - back * 86400000).toISOString().slice(0, 10);
}

// Loads the stats page until the clicks cell of the link shows `clicks` (the counts reach the
// store every 2 seconds).
async function statsShowing(page, name, clicks) {
    const until = Date.now() + 15000;
    for (;;) {
        const response = await open(page, '/dashboard/stats');
        assert.equal(response.status(), 200);
        const shown = await page
            .locator('tbody tr', { hasText: '/' + name })
            .first()
            .locator('.clicks')
            .textContent();
        if (shown === String(clicks) || Date.now() > until) return shown;
        await new Promise((resolve) => setTimeout(resolve, 300));
    }
}

describe('stats page', () => {
    test('a visitor who is not signed in is sent home', async () => {
        const page = await newPage(await newContext(browser));
        await page.goto('/dashboard/stats');
        assert.equal(page.url(), BASE + '/');
    });

    test('shows each link’s clicks, a 30-day chart with its text and the QR code link', async () => {
        const userId = freshUserId();
        const busy = freshName('busy');
        const quiet = freshName('quiet');
        assert.equal((await shorten('https://example.com/launch?utm=1', busy, userId)).status, 200);
        assert.equal((await shorten('https://example.org/', quiet, userId)).status, 200);
        // Earlier days, as earlier flushes would have left them.
        const id = sql(`SELECT id FROM links WHERE short_url = ${sqlText(busy)}`).trim();
        const history = [
            [20, 4, 0], [14, 9, 2], [9, 15, 3], [6, 7, 1], [3, 22, 5], [2, 12, 0], [1, 18, 4],
        ];
        for (const [back, clicks, bots] of history) {
            sql(`INSERT INTO link_clicks VALUES (${sqlText(id)}, ${sqlText(dayAgo(back))}, ${clicks}, ${bots})`);
        }
        for (let i = 0; i < 6; i++) await follow(busy);
        for (let i = 0; i < 2; i++) await follow(busy, 'Slackbot-LinkExpanding 1.0 (+https://api.slack.com/robots)');
        const total = history.reduce((sum, [, c]) => sum + c, 0) + 8;
        const bots = history.reduce((sum, [, , b]) => sum + b, 0) + 2;

        const context = await newContext(browser, { userId, viewport: DESKTOP });
        const page = await newPage(context);
        assert.equal(await statsShowing(page, busy, total), String(total));
        assert.equal(await page.title(), 'Quorvo - Clicks');

        const row = page.locator('tbody tr', { hasText: '/' + busy }).first();
        assert.equal(await row.locator('.bot-clicks').textContent(), String(bots));
        const chart = row.locator('svg.chart');
        assert.equal(await chart.getAttribute('role'), 'img');
        assert.equal(
            await chart.getAttribute('aria-label'),
            `Clicks of /${busy} in the last 30 days: ${total} clicks (${bots} by robots)`,
        );
        assert.equal(await chart.locator('rect.bar-robots').count(), 30);
        // Today's bar is the last, and the tallest day reaches the top of the chart.
        const heights = await chart.locator('rect.bar-robots').evaluateAll((rects) =>
            rects.map((r) => Number(r.getAttribute('height'))),
        );
        assert.equal(Math.max(...heights), 48);
        assert.equal(heights[29] > 0, true);
        const box = await chart.boundingBox();
        assert.equal(Math.round(box.width), 300);
        // The visually hidden table gives every figure, today's last.
        const cells = await row.locator('figcaption tr').evaluateAll((trs) =>
            trs.map((tr) => [...tr.cells].map((c) => c.textContent)),
        );
        assert.equal(cells.length, 31);
        assert.deepEqual(cells[30], [dayAgo(0), '8', '2']);
        assert.deepEqual(cells[30 - 3], [dayAgo(3), '22', '5']);
        const caption = await row.locator('figcaption').boundingBox();
        assert.equal(caption.width <= 1 && caption.height <= 1, true, 'the table is visually hidden');

        const quietRow = page.locator('tbody tr', { hasText: '/' + quiet }).first();
        assert.equal(await quietRow.locator('.clicks').textContent(), '0');

        // The QR code link answers the code of the short link.
        const qr = row.locator('a', { hasText: 'QR code' });
        assert.equal(await qr.getAttribute('href'), '/qr/' + busy);
        const answer = await fetch(BASE + '/qr/' + busy);
        assert.equal(answer.status, 200);
        assert.equal(answer.headers.get('content-type'), 'image/svg+xml');

        await assertClean(page);
        const file = await screenshot(page, 'stats-desktop');
        const docs = process.env.QUORVO_DOCS_DIR;
        if (docs) fs.copyFileSync(file, path.join(docs, 'stats.png'));
    });

    test('the export gives the user’s links as CSV', async () => {
        const userId = freshUserId();
        const name = freshName('csv');
        assert.equal((await shorten('https://example.com/a,b "c"', name, userId)).status, 200);
        const response = await fetch(BASE + '/dashboard/export.csv', {
            headers: { Cookie: 'user_id=' + identityValue(userId) },
        });
        assert.equal(response.status, 200);
        assert.equal(response.headers.get('content-type'), 'text/csv; charset=utf-8');
        assert.equal(response.headers.get('content-disposition'), 'attachment; filename="links.csv"');
        const id = sql(`SELECT id FROM links WHERE short_url = ${sqlText(name)}`).trim();
        assert.equal(
            await response.text(),
            `id,short_name,url,user_id,clicks\r\n${id},${name},"https://example.com/a,b ""c""",${userId},0\r\n`,
        );
    });
});
