-- Signs the benchmark patient in over and over.
wrk.method = "POST"
wrk.path = "/login"
wrk.headers["Content-Type"] = "application/json"
wrk.body = '{"email":"bench-list@example.com","password":"s3cret!s3cret!"}'
