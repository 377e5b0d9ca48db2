"""Prepares a freshly started moto_server for the object-store tests.

Run with the endpoint URL as the only argument while the server still accepts
unsigned calls (INITIAL_NO_AUTH_ACTION_COUNT=6: exactly the six IAM calls
below). Creates, in two accounts, a user with full S3 rights and an access
key, then (signed, as the second account) a bucket "foreign-bucket" that the
first account does not own. Prints both key pairs as one JSON object.
"""
import json
import sys

import boto3
from botocore.config import Config

endpoint = sys.argv[1]
FOREIGN_ACCOUNT = "111122223333"
POLICY = json.dumps({
    "Version": "2012-10-17",
    "Statement": [{"Effect": "Allow", "Action": "s3:*", "Resource": "*"}],
})
cfg = Config(retries={"max_attempts": 1}, s3={"addressing_style": "path"})


def make_user(name, account=None):
    iam = boto3.client("iam", endpoint_url=endpoint, region_name="us-east-1",
                       aws_access_key_id="setup", aws_secret_access_key="setup", config=cfg)
    if account:
        iam.meta.events.register(
            "before-sign.iam.*",
            lambda request, **kw: request.headers.__setitem__("x-moto-account-id", account))
    iam.create_user(UserName=name)
    iam.put_user_policy(UserName=name, PolicyName="s3", PolicyDocument=POLICY)
    key = iam.create_access_key(UserName=name)["AccessKey"]
    return {"access_key": key["AccessKeyId"], "secret_key": key["SecretAccessKey"]}


own = make_user("mirvak")
foreign = make_user("stranger", FOREIGN_ACCOUNT)
s3 = boto3.client("s3", endpoint_url=endpoint, region_name="us-east-1",
                  aws_access_key_id=foreign["access_key"],
                  aws_secret_access_key=foreign["secret_key"], config=cfg)
s3.create_bucket(Bucket="foreign-bucket")
print(json.dumps({"own": own, "foreign": foreign}))
