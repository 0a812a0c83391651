// The home page in Chromium: what a visitor and a signed-in user see and do.

'use strict';

const assert = require('node:assert/strict');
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
} = require('./support');

let browser;
before(async () => {
    browser = await launch();
});
after(async () => {
    await browser?.close();
});

// Opens the home page in a fresh context, signed in as `userId` when given.
async function home({ userId, viewport, permissions = true } = {}) {
    const context = await newContext(browser, { userId, viewport });
    if (permissions) {
        await context.grantPermissions(['clipboard-read', 'clipboard-write'], { origin: BASE });
    }
    const page = await newPage(context);
    const response = await open(page, '/');
    assert.equal(response.status(), 200);
    return page;
}

// The multipart bodies of the POST / requests the page sends.
function recordPosts(page) {
    const posts = [];
    page.on('request', (request) => {
        if (request.method() === 'POST' && new URL(request.url()).pathname === '/') {
            posts.push({
                contentType: request.headers()['content-type'],
                body: request.postData(),
            });
        }
    });
    return posts;
}

const visible = (page, selector) => page.locator(selector).isVisible();
const text = (page, selector) => page.locator(selector).textContent();

async function navLinks(page) {
    return page.$$eval('div.mt-6 > a', (links) =>
        links.map((a) => ({
            href: a.getAttribute('href'),
            text: a.textContent.trim(),
            left: a.getBoundingClientRect().left,
        })),
    );
}

describe('home page signed out', () => {
    test('shows the disabled custom name, only the GitHub link, and styled chrome', async () => {
        const page = await home();
        assert.equal(await page.title(), "Quorvo - Raccourcisseur d'URL");
        const field = page.locator('#custom-name');
        assert.equal(await field.isDisabled(), true);
        assert.equal(await field.getAttribute('placeholder'), ' Login to enable custom names ✨ ');
        assert.deepEqual(
            (await navLinks(page)).map(({ href, text }) => ({ href, text })),
            [{ href: '/login', text: 'Login using GitHub' }],
        );
        assert.equal(await visible(page, '#result'), false);
        assert.equal(await visible(page, '#error'), false);
        assert.equal(await page.locator('#copy-btn').textContent(), 'Copy');

        const looks = await page.evaluate(() => {
            const style = (el, prop, pseudo) => getComputedStyle(el, pseudo ?? null)[prop];
            const card = document.querySelector('.backdrop-blur-md');
            const icon = document.querySelector('.fa-github');
            const logo = document.querySelector('img[alt="Quorvo"]');
            // A probe for the configured shadow: only a build that reads tailwind.config has it.
            const probe = document.createElement('div');
            probe.className = 'shadow-color';
            document.body.append(probe);
            return new Promise((resolve) =>
                requestAnimationFrame(() =>
                    setTimeout(() =>
                        resolve({
                            bodyBackground: style(document.body, 'backgroundImage'),
                            cardBlur: style(card, 'backdropFilter'),
                            cardWidth: card.getBoundingClientRect().width,
                            iconFont: style(icon, 'fontFamily', '::before'),
                            iconWidth: icon.getBoundingClientRect().width,
                            brandsLoaded: document.fonts.check('16px "Font Awesome 5 Brands"'),
                            logo: [logo.naturalWidth > 0, logo.width, logo.height],
                            probeShadow: style(probe, 'boxShadow'),
                        }),
                    ),
                ),
            );
        });
        assert.match(looks.bodyBackground, /url\(".*\/static\/img\/hero\.svg"\)/);
        assert.equal(looks.cardBlur, 'blur(12px)');
        assert.equal(looks.cardWidth, 672); // max-w-2xl
        assert.match(looks.iconFont, /Font Awesome 5 Brands/);
        assert.ok(looks.iconWidth > 0);
        assert.equal(looks.brandsLoaded, true);
        assert.deepEqual(looks.logo, [true, 128, 128]);
        // Tailwind puts the (empty) ring shadows first.
        assert.match(looks.probeShadow, /(^|, )rgba\(99, 102, 241, 0\.4\) 0px 0px 15px 0px$/);
        await assertClean(page);
    });

    test('submitting sends no custom name and shows the new short link, which redirects', async () => {
        const page = await home();
        const posts = recordPosts(page);
        await page.fill('#url', 'https://example.com/signed-out?q=1');
        await page.click('button[type=submit]');
        await page.locator('#result').waitFor({ state: 'visible' });

        assert.equal(posts.length, 1);
        assert.match(posts[0].contentType, /^multipart\/form-data; boundary=/);
        assert.match(
            posts[0].body,
            /name="url"\r\n\r\nhttps:\/\/example\.com\/signed-out\?q=1\r\n/,
        );
        assert.doesNotMatch(posts[0].body, /custom_name/);

        const link = await text(page, '#result-link');
        assert.match(link, new RegExp('^' + BASE + '/[0-9a-f]{8}$'));
        assert.equal(await page.getAttribute('#result-link', 'data-url'), link);
        assert.equal(await visible(page, '#error'), false);
        assert.equal(await page.inputValue('#url'), '');

        const followed = await fetch(link, { redirect: 'manual' });
        assert.equal(followed.status, 302);
        assert.equal(followed.headers.get('location'), 'https://example.com/signed-out?q=1');
        await assertClean(page);
    });

    test('the browser refuses an empty or invalid URL and sends nothing', async () => {
        const page = await home();
        const posts = recordPosts(page);
        await page.click('button[type=submit]');
        await page.fill('#url', 'not a url');
        await page.click('button[type=submit]');
        assert.equal(await page.$eval('#url', (input) => input.validity.valid), false);
        assert.equal(await visible(page, '#result'), false);
        // A valid submission afterwards is the first and only request the page sends.
        await page.fill('#url', 'https://example.com/valid');
        await page.click('button[type=submit]');
        await page.locator('#result').waitFor({ state: 'visible' });
        assert.equal(posts.length, 1);
        assert.match(posts[0].body, /\r\n\r\nhttps:\/\/example\.com\/valid\r\n/);
        await assertClean(page);
    });
});

describe('home page signed in', () => {
    test('enables the custom name and shows Dashboard at the left and Logout at the right', async () => {
        const page = await home({ userId: freshUserId() });
        const field = page.locator('#custom-name');
        assert.equal(await field.isEnabled(), true);
        assert.equal(await field.getAttribute('placeholder'), ' my-custom-name ');
        const links = await navLinks(page);
        assert.deepEqual(
            links.map(({ href, text }) => ({ href, text })),
            [
                { href: '/dashboard', text: 'Dashboard' },
                { href: '/logout', text: 'Logout' },
            ],
        );
        assert.ok(links[0].left < links[1].left);
        await assertClean(page);
    });

    test('a custom name gives origin, slash and name; copy puts exactly that on the clipboard', async () => {
        const page = await home({ userId: freshUserId() });
        const name = freshName('mine');
        await page.fill('#url', 'https://example.com/custom');
        await page.fill('#custom-name', name);
        await page.click('button[type=submit]');
        await page.locator('#result').waitFor({ state: 'visible' });

        const expected = BASE + '/' + name;
        assert.equal(await text(page, '#result-link'), expected);
        assert.equal(await page.getAttribute('#result-link', 'data-url'), expected);
        assert.equal(await text(page, '#result .font-medium'), '📨 URL Generated!');
        assert.equal(await page.inputValue('#url'), '');
        assert.equal(await page.inputValue('#custom-name'), '');
        assert.equal(await page.locator('#custom-name').isEnabled(), true);

        await page.click('#copy-btn');
        await page.waitForFunction(
            () => document.getElementById('copy-btn').textContent === 'Copied!',
        );
        assert.equal(await page.evaluate(() => navigator.clipboard.readText()), expected);
        await page.waitForFunction(
            () => document.getElementById('copy-btn').textContent === 'Copy',
            null,
            {
                timeout: 5000,
            },
        );
        await assertClean(page);
    });

    test('an empty custom name is sent as an empty field and gets a random name', async () => {
        const page = await home({ userId: freshUserId() });
        const posts = recordPosts(page);
        await page.fill('#url', 'https://example.com/random');
        await page.click('button[type=submit]');
        await page.locator('#result').waitFor({ state: 'visible' });
        assert.equal(posts.length, 1);
        assert.match(posts[0].body, /name="custom_name"\r\n\r\n\r\n/);
        assert.match(await text(page, '#result-link'), new RegExp('^' + BASE + '/[0-9a-f]{8}$'));
        await assertClean(page);
    });

    test('a taken name shows the service message, hides the earlier result and empties the fields', async () => {
        const userId = freshUserId();
        const name = freshName('taken');
        assert.equal((await shorten('https://example.com/first', name)).status, 200);

        const page = await home({ userId });
        await page.fill('#url', 'https://example.com/earlier');
        await page.click('button[type=submit]');
        await page.locator('#result').waitFor({ state: 'visible' });

        await page.fill('#url', 'https://example.com/second');
        await page.fill('#custom-name', name);
        await page.click('button[type=submit]');
        await page.locator('#error').waitFor({ state: 'visible' });

        assert.equal(await text(page, '#error .font-medium'), '⚠️ An error occured!');
        assert.equal(await text(page, '#error-content'), 'Short URL already exists');
        assert.equal(await visible(page, '#result'), false);
        assert.equal(await page.inputValue('#url'), '');
        assert.equal(await page.inputValue('#custom-name'), '');
        await assertClean(page);
    });

    test('an answer that is not JSON, or no answer, changes nothing', async () => {
        const page = await home({ userId: freshUserId() });
        // A first link, so that there is a visible result that must stay.
        await page.fill('#url', 'https://example.com/kept');
        await page.click('button[type=submit]');
        await page.locator('#result').waitFor({ state: 'visible' });
        const shown = await text(page, '#result-link');

        const answers = [
            (route) => route.fulfill({ status: 200, contentType: 'text/plain', body: 'not json' }),
            (route) => route.fulfill({ status: 500, body: '' }),
            (route) => route.abort('connectionreset'),
        ];
        for (const answer of answers) {
            let answered;
            const done = new Promise((resolve) => (answered = resolve));
            await page.route(
                (url) => url.pathname === '/',
                async (route) => {
                    if (route.request().method() !== 'POST') return route.fallback();
                    await answer(route);
                    answered();
                },
            );
            await page.fill('#url', 'https://example.com/typed');
            await page.fill('#custom-name', 'typed-name');
            await page.click('button[type=submit]');
            await done;
            await page.evaluate(() => new Promise((resolve) => setTimeout(resolve, 100)));
            await page.unrouteAll();

            assert.equal(await page.inputValue('#url'), 'https://example.com/typed');
            assert.equal(await page.inputValue('#custom-name'), 'typed-name');
            assert.equal(await visible(page, '#result'), true);
            assert.equal(await text(page, '#result-link'), shown);
            assert.equal(await visible(page, '#error'), false);
        }
        assert.deepEqual(page.problems, []);
    });

    test('hostile names and messages show as text and run no script', async () => {
        const page = await home({ userId: freshUserId() });
        const name = '"><img src=x onerror="window.__pwned=1">' + freshName('');
        await page.fill('#url', 'https://example.com/hostile');
        await page.fill('#custom-name', name);
        await page.click('button[type=submit]');
        await page.locator('#result').waitFor({ state: 'visible' });
        assert.equal(await text(page, '#result-link'), BASE + '/' + name);
        assert.equal(await page.locator('#result img').count(), 0);

        await page.route(
            (url) => url.pathname === '/',
            (route) =>
                route.request().method() === 'POST'
                    ? route.fulfill({
                          status: 500,
                          contentType: 'application/json',
                          body: JSON.stringify({
                              error: '<img src=x onerror="window.__pwned=2"><b>bold</b>',
                          }),
                      })
                    : route.fallback(),
        );
        await page.fill('#url', 'https://example.com/hostile-error');
        await page.click('button[type=submit]');
        await page.locator('#error').waitFor({ state: 'visible' });
        assert.equal(
            await text(page, '#error-content'),
            '<img src=x onerror="window.__pwned=2"><b>bold</b>',
        );
        assert.equal(await page.locator('#error img, #error b').count(), 0);
        await assertClean(page);
    });
});

describe('home page resources', () => {
    test('the CDN files pass their integrity checks; a changed file is refused', async () => {
        const context = await newContext(browser, {
            cdn: { tamper: (url) => url.endsWith('tailwindcss.js') },
        });
        const page = await newPage(context);
        await page.goto('/');
        await page.evaluate(() => document.fonts.ready);
        assert.equal(await page.evaluate(() => typeof window.tailwind), 'undefined');
        assert.notEqual(await page.evaluate(() => getComputedStyle(document.body).display), 'flex');
        assert.ok(
            page.problems.some((p) => p.includes('integrity')),
            'the browser reports the integrity failure: ' + page.problems.join(' | '),
        );
        await context.close();
    });

    test('the images are served as SVG', async () => {
        for (const [path, width] of [
            ['/static/img/logo.svg', '800px'],
            ['/static/img/hero.svg', '1572'],
        ]) {
            const response = await fetch(BASE + path);
            assert.equal(response.status, 200);
            assert.equal(response.headers.get('content-type'), 'image/svg+xml');
            assert.match(await response.text(), new RegExp('<svg[^>]* width="' + width + '"'));
        }
    });

    test('copying on an origin that is not a secure context leaves the label alone', async () => {
        const context = await newContext(browser, {});
        const page = await newPage(context);
        await open(page, BASE.replace('127.0.0.1', 'quorvo.test') + '/');
        assert.equal(await page.evaluate(() => window.isSecureContext), false);
        await page.fill('#url', 'https://example.com/insecure');
        await page.click('button[type=submit]');
        await page.locator('#result').waitFor({ state: 'visible' });
        await page.click('#copy-btn');
        await page.evaluate(() => new Promise((resolve) => setTimeout(resolve, 100)));
        assert.equal(await text(page, '#copy-btn'), 'Copy');
        await assertClean(page);
    });
});

describe('home page screenshots', () => {
    for (const [label, viewport] of [
        ['desktop', DESKTOP],
        ['phone', PHONE],
    ]) {
        test(label, async () => {
            const out = await home({ viewport });
            await screenshot(out, 'home-signed-out-' + label);
            const signedIn = await home({ viewport, userId: freshUserId() });
            await signedIn.fill('#url', 'https://example.com/a/very/long/link/to/shorten');
            await signedIn.fill('#custom-name', freshName('shot'));
            await signedIn.click('button[type=submit]');
            await signedIn.locator('#result').waitFor({ state: 'visible' });
            await screenshot(signedIn, 'home-signed-in-' + label);
            await assertClean(out);
            await assertClean(signedIn);
        });
    }
});
